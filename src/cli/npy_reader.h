// Binary data for the command line: numpy's .npy files and the arrays of an
// .npz archive ("file.npz:name", or "file.npz" holding one array), read
// through a read-only mapping of the file. A little-endian float64 array in
// C order, aligned, is used where it lies (no copy); float32, Fortran order or
// a deflated .npz member give one converted copy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace torva::cli {

// What a .npy header says: its version, the element size (4 float32, 8
// float64), the order and the shape as rows x cols (a 1-d array is n x 1),
// and where the values begin.
struct NpyHeader {
    int major = 0, minor = 0;
    int item = 8;
    bool fortran = false;
    long long rows = 0, cols = 0;
    std::size_t data_offset = 0;  // from the start of the .npy bytes
};

// Parses the header at the start of `bytes` (the .npy data of `file`,
// possibly cut after its header) and checks the magic, version (1.0, 2.0,
// 3.0), dtype ('<f8' or '<f4'), shape (1-d or 2-d, each size at least 1,
// n below 2^31) and that `bytes_total` holds all the values. CliError naming
// `file` and what was expected.
NpyHeader parse_npy_header(std::string_view bytes, std::size_t bytes_total, const std::string& file);

// Whether a --data argument names a binary input (.npy, .npz or .npz:name).
bool is_binary_input(const std::string& location);

// The shape of a binary input, from its headers alone: n, p and the bytes
// the reading will hold besides the mapping (0 when it maps without a copy).
struct BinaryShape {
    long long n = 0, p = 0;
    std::size_t mapped_bytes = 0;  // the values in the file
    std::size_t copy_bytes = 0;    // a converted copy, or 0
};
BinaryShape binary_shape(const std::string& location);

// A read-only mapping of a whole file, released with the object.
struct Mapping {
    const char* data = nullptr;
    std::size_t size = 0;
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    Mapping(Mapping&& o) noexcept : data(o.data), size(o.size) { o.data = nullptr, o.size = 0; }
    Mapping& operator=(Mapping&& o) noexcept;
    ~Mapping();
};
// Maps `path` (a regular file); CliError naming it when it cannot be.
Mapping map_file(const std::string& path);

// A binary input's values as an n x p observation-major array: x points into
// the mapping, or into copy after a conversion.
struct BinaryArray {
    std::string file;  // the location as given
    long long n = 0, p = 0;
    Mapping map;
    std::vector<double> copy;
    const double* x = nullptr;
};
BinaryArray read_binary(const std::string& location);

}  // namespace torva::cli
