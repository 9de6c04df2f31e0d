// The .npy header's checks, case by case, and the values of the layouts a
// binary input may have (C and Fortran order, float32), read from files.
#include "cli/npy_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/cli_error.h"

namespace torva::cli {
namespace {

// A .npy file's bytes: version major.0, header dictionary `dict` padded to
// 64 bytes, then `values` bytes.
std::string npy(const std::string& dict, const std::string& values, int major = 1) {
    // The header's length field takes 2 bytes in version 1 and 4 bytes from version 2 on, which
    // moves the start of the dictionary from byte 10 to byte 12.
    const std::size_t len_size = major == 1 ? 2 : 4;
    std::string head = dict;
    while ((10 - 2 + len_size + head.size() + 1) % 64 != 0) head += ' ';
    // The newline ends the header and belongs to its length, so it goes on before the size is
    // written. For the 3 x 2 float64 dictionary of 59 characters, 8 + 2 + 59 + 1 = 70 is padded
    // with 58 spaces to 128, and the length field holds 118.
    head += '\n';
    std::string out = "\x93NUMPY";
    out += static_cast<char>(major);
    out += '\0';
    // Low byte first: a length of 118 is written as 76 00 in hex for version 1.
    for (std::size_t k = 0; k < len_size; ++k) out += static_cast<char>((head.size() >> (8 * k)) & 0xFF);
    return out + head + values;
}

// Copies the values as they lie in memory, which matches the '<f8' of the headers on a
// little-endian machine.
std::string doubles(const std::vector<double>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
}

std::string floats(const std::vector<float>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// Gives the message of the CliError for a header, or an empty string when it is accepted. The
// bytes are a whole file here, so their count is also passed as the size that the shape is checked
// against.
std::string header_error(const std::string& bytes) {
    try {
        parse_npy_header(bytes, bytes.size(), "x.npy");
    } catch (const CliError& e) {
        return e.what();
    }
    return "";
}

TEST(NpyHeader, BadHeadersAreRefusedNamingTheFileAndWhatWasExpected) {
    const std::string six = doubles({1, 2, 3, 4, 5, 6});
    const std::string good = "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 2), }";
    std::string wrong_magic = npy(good, six);
    // Byte 0 is 0x93, so this changes the N of NUMPY.
    wrong_magic[1] = 'X';
    std::string version = npy(good, six);
    // Byte 6 is the major version, a plain number and not a digit character. The minor version in
    // byte 7 stays 0, hence 4.0 in the message.
    version[6] = 4;
    // A shape of (3, 2) needs 3 * 2 * 8 = 48 bytes, and the truncated case keeps five of the six
    // doubles, 40 bytes. The cut header ends after 30 bytes, 20 into a dictionary whose length
    // field promises 118.
    const struct {
        const char* what;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"wrong magic", wrong_magic, "x.npy: not a .npy array (expected the magic \\x93NUMPY at its start)"},
        {"version 4.0", version, "x.npy: .npy version 4.0; expected 1.0, 2.0 or 3.0"},
        {"integers", npy("{'descr': '<i8', 'fortran_order': False, 'shape': (3, 2), }", six),
         "x.npy: dtype '<i8'; expected little-endian float64 ('<f8') or float32 ('<f4')"},
        {"big-endian", npy("{'descr': '>f8', 'fortran_order': False, 'shape': (3, 2), }", six),
         "x.npy: dtype '>f8'; expected little-endian float64 ('<f8') or float32 ('<f4')"},
        {"3-d", npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 3, 2), }", six),
         "x.npy: shape (1, 3, 2); expected a 1-d or 2-d array (n observations x p variables)"},
        {"0-d", npy("{'descr': '<f8', 'fortran_order': False, 'shape': (), }", six),
         "x.npy: shape (); expected a 1-d or 2-d array (n observations x p variables)"},
        {"empty", npy("{'descr': '<f8', 'fortran_order': False, 'shape': (0, 2), }", ""),
         "x.npy: shape (0, 2); expected at least 1 observation and 1 variable, and fewer than 2^31 of each"},
        {"truncated", npy(good, six.substr(0, 40)),
         "x.npy: shape (3, 2) needs 48 bytes of values after the header, the file holds 40 (truncated)"},
        {"no order", npy("{'descr': '<f8', 'shape': (3, 2), }", six),
         "x.npy: the .npy header has no fortran_order True or False"},
        {"cut header", npy(good, six).substr(0, 30), "x.npy: the .npy header is cut short"},
    };
    for (const auto& c : cases) EXPECT_EQ(header_error(c.bytes), c.message) << c.what;
}

TEST(NpyHeader, GoodHeadersGiveTheirShapeOrderAndElementSize) {
    // The three cases also go through versions 1, 2 and 3 of the format. A 1-d shape (4,) is read
    // as 4 observations of 1 variable.
    const struct {
        std::string bytes;
        int item;
        bool fortran;
        long long rows, cols;
    } cases[] = {
        {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (3, 2), }", doubles({1, 2, 3, 4, 5, 6})), 8, false, 3, 2},
        {npy("{'descr': '<f8', 'fortran_order': True, 'shape': (3, 2), }", doubles({1, 2, 3, 4, 5, 6}), 2), 8, true, 3, 2},
        {npy("{'descr': '<f4', 'fortran_order': False, 'shape': (4,), }", floats({1, 2, 3, 4}), 3), 4, false, 4, 1},
    };
    for (const auto& c : cases) {
        const NpyHeader h = parse_npy_header(c.bytes, c.bytes.size(), "x.npy");
        EXPECT_EQ(h.item, c.item);
        EXPECT_EQ(h.fortran, c.fortran);
        EXPECT_EQ(h.rows, c.rows);
        EXPECT_EQ(h.cols, c.cols);
        // npy() pads so that the values start at a multiple of 64. In the version 2 case they
        // start at byte 128; a reader that took the length field for 2 bytes would arrive at 126.
        EXPECT_EQ(h.data_offset % 64, 0u);
    }
}

TEST(NpyReader, EveryLayoutGivesTheSameObservationMajorValues) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // files.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("torva_npy_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::vector<double> want = {1, 2, 3, 4, 5, 6};  // 3 x 2, observation-major
    // Fortran order stores column by column, so the rows (1,2), (3,4), (5,6) are written as
    // 1,3,5,2,4,6. Only float64 in C order already has the layout wanted in memory; the other
    // three need a copy.
    const struct {
        const char* name;
        std::string bytes;
        bool in_place;
    } cases[] = {
        {"c.npy", npy("{'descr': '<f8', 'fortran_order': False, 'shape': (3, 2), }", doubles(want)), true},
        {"f.npy", npy("{'descr': '<f8', 'fortran_order': True, 'shape': (3, 2), }", doubles({1, 3, 5, 2, 4, 6})), false},
        {"s.npy", npy("{'descr': '<f4', 'fortran_order': False, 'shape': (3, 2), }", floats({1, 2, 3, 4, 5, 6})), false},
        {"sf.npy", npy("{'descr': '<f4', 'fortran_order': True, 'shape': (3, 2), }", floats({1, 3, 5, 2, 4, 6})), false},
    };
    for (const auto& c : cases) {
        const std::string path = (dir / c.name).string();
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before it is opened for reading.
        std::ofstream(path, std::ios::binary) << c.bytes;
        const BinaryShape shape = binary_shape(path);
        // A copy holds doubles whatever the file holds: 6 * 8 = 48 bytes, even for float32 files
        // with 24 bytes of values.
        EXPECT_EQ(shape.copy_bytes, c.in_place ? 0u : 48u) << c.name;
        const BinaryArray a = read_binary(path);
        // These two checks stop the test on a wrong shape, because the comparison below reads six
        // values through a bare pointer.
        ASSERT_EQ(a.n, 3) << c.name;
        ASSERT_EQ(a.p, 2) << c.name;
        EXPECT_EQ(std::vector<double>(a.x, a.x + 6), want) << c.name;
        // In place: the values are the mapping's own.
        EXPECT_EQ(a.map.data != nullptr && a.x == reinterpret_cast<const double*>(a.map.data + a.map.size - 48), c.in_place) << c.name;
    }
    std::filesystem::remove_all(dir);
}

TEST(NpyReader, ArchivesAndFilesThatAreNotArraysAreRefused) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("torva_npz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string junk = (dir / "junk.npz").string();
    std::ofstream(junk, std::ios::binary) << std::string(100, 'x');
    const std::string missing = (dir / "none.npy").string();
    // With :a after the archive's path the message still names the file alone. The missing file is
    // never created, and its message ends with the system's own text for that error.
    const struct {
        std::string location;
        std::string message;
    } cases[] = {
        {junk, junk + ": not a readable .npz archive (no end of central directory)"},
        {junk + ":a", junk + ": not a readable .npz archive (no end of central directory)"},
        {missing, "cannot open the file \"" + missing + "\" for reading: No such file or directory"},
    };
    for (const auto& c : cases) {
        try {
            read_binary(c.location);
            ADD_FAILURE() << c.location;
        } catch (const CliError& e) {
            // Made a std::string so that the text is compared, not a pointer.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace torva::cli
