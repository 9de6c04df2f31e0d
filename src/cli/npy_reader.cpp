/*
 * Opens a NumPy array from a .npy file or an .npz archive and hands over its values as
 * observation-major doubles, without a copy where the layout allows. locate maps the file, picks
 * the archive member if there is one, and has parse_npy_header check type, order, shape and
 * length. binary_shape stops there and reports the storage needed; read_binary goes on to inflate
 * and rearrange. Pointers lead straight into the mapping or a vector's buffer, so whichever holds
 * the values must travel with the pointer and outlive its use.
 */
#include "cli/npy_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "cli/cli_error.h"

namespace torva::cli {

namespace {

constexpr char kMagic[] = "\x93NUMPY";
// The six bytes of the magic, without the string's terminating zero.
constexpr std::size_t kMagicSize = 6;

// Little-endian integers of `bytes` at `at`.
std::uint64_t le(const char* bytes, std::size_t at, int size) {
    // Starts from the last byte, the most significant: 50 4b 05 06 gives 0x06054b50. The cast to
    // unsigned char matters, as a negative char would be sign-extended and set all the higher
    // bits.
    std::uint64_t v = 0;
    for (int k = size - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(k)]);
    return v;
}

// The text after `'key':` in a header dictionary, up to its value's end
// (a quoted string, a tuple or a word); empty when the key is missing.
std::string_view dict_value(std::string_view dict, std::string_view key) {
    // Tries the key in single quotes, then in double quotes. For {'descr': '<f8', 'fortran_order':
    // False, 'shape': (3, 4), } it gives <f8 without its quotes, False, and (3, 4) with its
    // parentheses, which shape_sizes expects. The result is a view into dict and lives no longer
    // than its bytes.
    for (const char quote : {'\'', '"'}) {
        const std::string k = std::string(1, quote) + std::string(key) + quote;
        std::size_t at = dict.find(k);
        if (at == std::string_view::npos) continue;
        at = dict.find(':', at + k.size());
        if (at == std::string_view::npos) return {};
        ++at;
        while (at < dict.size() && dict[at] == ' ') ++at;
        if (at >= dict.size()) return {};
        std::size_t end = at;
        if (dict[at] == '\'' || dict[at] == '"') {
            end = dict.find(dict[at], at + 1);
            return end == std::string_view::npos ? std::string_view{} : dict.substr(at + 1, end - at - 1);
        }
        // A tuple needs its own case: the rule for words below stops at a comma and would cut (3,
        // 4) to "(3".
        if (dict[at] == '(') {
            end = dict.find(')', at);
            return end == std::string_view::npos ? std::string_view{} : dict.substr(at, end - at + 1);
        }
        while (end < dict.size() && dict[end] != ',' && dict[end] != '}' && dict[end] != ' ') ++end;
        return dict.substr(at, end - at);
    }
    return {};
}

// The sizes of a shape tuple "(a, b)", "(a,)" or "()"; false when it is not one.
bool shape_sizes(std::string_view t, std::vector<long long>& sizes) {
    if (t.size() < 2 || t.front() != '(' || t.back() != ')') return false;
    t = t.substr(1, t.size() - 2);
    std::size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && (t[i] == ' ' || t[i] == ',')) ++i;
        if (i == t.size()) break;
        long long v = 0;
        std::size_t j = i;
        while (j < t.size() && t[j] >= '0' && t[j] <= '9') {
            // Tested before the multiplication, so v * 10 plus a digit cannot overflow. A longer
            // number makes the whole tuple invalid.
            if (v > (LLONG_MAX - 9) / 10) return false;
            v = v * 10 + (t[j] - '0');
            ++j;
        }
        // No digit was read, so a minus sign or a letter fails here instead of looping forever at
        // the same place.
        if (j == i) return false;
        // Python 2 wrote long integers with this suffix, as in (100L, 3L).
        if (j < t.size() && t[j] == 'L') ++j;
        sizes.push_back(v);
        i = j;
    }
    return true;
}

std::string shape_text(const std::vector<long long>& s) {
    std::string t = "(";
    for (std::size_t k = 0; k < s.size(); ++k) t += (k ? ", " : "") + std::to_string(s[k]);
    // A single size keeps Python's comma, so 5 is shown as (5,).
    return t + (s.size() == 1 ? ",)" : ")");
}

// A member of an .npz archive: where its bytes lie in the file and how.
struct Member {
    std::string name;
    int method = 0;  // 0 stored, 8 deflated
    std::uint64_t offset = 0;  // of its data in the file
    std::uint64_t compressed = 0, size = 0;
};

[[noreturn]] void not_a_zip(const std::string& file, const std::string& why) {
    throw CliError(file + ": not a readable .npz archive (" + why + ")");
}

// The members of the zip archive in `m` (the file `file`), with zip64 sizes.
std::vector<Member> zip_members(const Mapping& m, const std::string& file) {
    const char* b = m.data;
    const std::size_t n = m.size;
    if (n < 22) not_a_zip(file, "too short for a zip archive");
    // The end record is 22 bytes followed by a comment of at most 65535, so it starts within the
    // last 65557 bytes. The search runs backwards from n - 22, where it lies when there is no
    // comment. The decrement sits in the condition because the unsigned index must be able to
    // reach 0 without wrapping.
    std::size_t eocd = std::string::npos;
    for (std::size_t at = n - 22 + 1; at-- > (n > 65557 ? n - 65557 : 0);)
        if (le(b, at, 4) == 0x06054b50u) {
            eocd = at;
            break;
        }
    if (eocd == std::string::npos) not_a_zip(file, "no end of central directory");
    std::uint64_t entries = le(b, eocd + 10, 2), cd_size = le(b, eocd + 12, 4), cd_at = le(b, eocd + 16, 4);
    // A field filled with ones means its real value is in the zip64 record. The 20-byte locator
    // just before the end record holds that record's position, and the three values are then
    // replaced together.
    if ((entries == 0xFFFF || cd_size == 0xFFFFFFFFu || cd_at == 0xFFFFFFFFu) && eocd >= 20 &&
        le(b, eocd - 20, 4) == 0x07064b50u) {
        const std::uint64_t z = le(b, eocd - 20 + 8, 8);
        if (z + 56 > n || le(b, z, 4) != 0x06064b50u) not_a_zip(file, "a broken zip64 directory");
        entries = le(b, z + 32, 8);
        cd_size = le(b, z + 40, 8);
        cd_at = le(b, z + 48, 8);
    }
    if (cd_at + cd_size > n) not_a_zip(file, "its directory lies beyond its end");
    std::vector<Member> out;
    std::uint64_t at = cd_at;
    for (std::uint64_t e = 0; e < entries; ++e) {
        if (at + 46 > n || le(b, at, 4) != 0x02014b50u) not_a_zip(file, "a broken directory entry");
        Member mb;
        mb.method = static_cast<int>(le(b, at + 10, 2));
        mb.compressed = le(b, at + 20, 4);
        mb.size = le(b, at + 24, 4);
        const std::uint64_t name_len = le(b, at + 28, 2), extra_len = le(b, at + 30, 2), comment = le(b, at + 32, 2);
        std::uint64_t local = le(b, at + 42, 4);
        if (at + 46 + name_len + extra_len > n) not_a_zip(file, "a broken directory entry");
        mb.name.assign(b + at + 46, name_len);
        // zip64: the sizes and offset that do not fit 32 bits, in this order.
        for (std::uint64_t x = at + 46 + name_len; x + 4 <= at + 46 + name_len + extra_len;) {
            const std::uint64_t id = le(b, x, 2), len = le(b, x + 2, 2);
            if (id == 1) {
                // y moves on just past the values taken, since the field holds 64-bit values for
                // the saturated ones alone. If size and offset are saturated but compressed is
                // not, size is the first 8 bytes and the offset the next 8.
                std::uint64_t y = x + 4;
                if (mb.size == 0xFFFFFFFFu && y + 8 <= x + 4 + len) mb.size = le(b, y, 8), y += 8;
                if (mb.compressed == 0xFFFFFFFFu && y + 8 <= x + 4 + len) mb.compressed = le(b, y, 8), y += 8;
                if (local == 0xFFFFFFFFu && y + 8 <= x + 4 + len) local = le(b, y, 8);
            }
            x += 4 + len;
        }
        if (local + 30 > n || le(b, local, 4) != 0x04034b50u) not_a_zip(file, "a broken local header of " + mb.name);
        // The name and extra lengths are read again from the local header, because its extra field
        // may differ in length from the directory's. Using the directory's lengths could put the
        // data offset in the wrong place.
        mb.offset = local + 30 + le(b, local + 26, 2) + le(b, local + 28, 2);
        if (mb.offset + mb.compressed > n) not_a_zip(file, "member " + mb.name + " runs past the end of the file");
        out.push_back(std::move(mb));
        // Steps over the fixed 46 bytes and the three variable parts to the next entry.
        at += 46 + name_len + extra_len + comment;
    }
    return out;
}

// "file.npz:name" into file and name (name empty when not given).
void split_location(const std::string& location, std::string& file, std::string& name) {
    // "runs/a.npz:x" gives "runs/a.npz" and "x"; at + 4 keeps the extension and at + 5 skips the
    // colon. "a.npz:" gives an empty name, which is treated as no name at all.
    const std::size_t at = location.rfind(".npz:");
    if (at == std::string::npos) {
        file = location;
        name.clear();
        return;
    }
    file = location.substr(0, at + 4);
    name = location.substr(at + 5);
}

bool ends_with(const std::string& s, const char* tail) {
    const std::size_t k = std::strlen(tail);
    return s.size() >= k && s.compare(s.size() - k, k, tail) == 0;
}

// The member of an archive a location asks for: the named array
// ("name" or "name.npy") or the only one.
const Member& chosen_member(const std::vector<Member>& members, const std::string& file, const std::string& name) {
    // The names are gathered along the way for the error messages. The result refers into members,
    // so that vector must outlive its use.
    std::string names;
    for (const Member& m : members) {
        const std::string shown = ends_with(m.name, ".npy") ? m.name.substr(0, m.name.size() - 4) : m.name;
        names += (names.empty() ? "" : ", ") + shown;
        if (!name.empty() && (m.name == name || m.name == name + ".npy")) return m;
    }
    if (name.empty() && members.size() == 1) return members[0];
    if (name.empty())
        throw CliError(file + ": " + std::to_string(members.size()) + " arrays (" + names +
                       "); name one as " + file + ":NAME");
    throw CliError(file + ": no array named " + name + " (the archive holds " + (names.empty() ? "none" : names) + ")");
}

// The bytes of a deflated member, inflated into double-aligned storage.
std::vector<double> inflated(const Mapping& m, const Member& mb, const std::string& where) {
    // Rounded up to whole doubles, plus one so that the buffer is not empty even for a member of
    // size 0. Using doubles as storage lets arrange read the values in place when the header's
    // length keeps them aligned.
    std::vector<double> out((mb.size + 7) / 8 + 1);
    z_stream z{};
    // Negative window bits select raw deflate data: zip members carry no zlib header or checksum.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw CliError(where + ": cannot start inflating the deflated array");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m.data + mb.offset));
    unsigned char* to = reinterpret_cast<unsigned char*>(out.data());
    std::uint64_t in_left = mb.compressed, out_done = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
        // zlib counts in 32-bit uInt, so input and output are offered in pieces of at most 2^30
        // bytes. An array of 3 GiB takes at least three passes. next_in is advanced by inflate
        // itself, while the room left is worked out afresh from out_done on each pass.
        const uInt in_now = static_cast<uInt>(std::min<std::uint64_t>(in_left, 1u << 30));
        z.avail_in = in_now;
        const std::uint64_t room = mb.size - out_done;
        z.next_out = to + out_done;
        z.avail_out = static_cast<uInt>(std::min<std::uint64_t>(room, 1u << 30));
        const uInt out_now = z.avail_out;
        rc = inflate(&z, Z_NO_FLUSH);
        in_left -= in_now - z.avail_in;
        out_done += out_now - z.avail_out;
        // The input has run out before the stream's end mark. Whether that is acceptable is
        // decided below by the number of bytes produced.
        if (rc == Z_OK && z.avail_in == 0 && in_left == 0) break;
        if (rc == Z_BUF_ERROR && out_done == mb.size) break;
    }
    inflateEnd(&z);
    // The count must match the size in the directory exactly, because the header was checked
    // against that size.
    if ((rc != Z_STREAM_END && rc != Z_OK && rc != Z_BUF_ERROR) || out_done != mb.size)
        throw CliError(where + ": the deflated array cannot be inflated (a damaged archive)");
    return out;
}

// The values of an array (its header h, its bytes at `values`) into
// observation-major doubles: in place when possible, else into copy.
const double* arrange(const NpyHeader& h, const char* values, std::vector<double>& copy) {
    const std::size_t n = static_cast<std::size_t>(h.rows), p = static_cast<std::size_t>(h.cols);
    // Values can be used in place if they are aligned doubles already in row order; a single
    // column is the same in either order. The result then points into `values`, whose memory the
    // caller must keep, and copy stays empty. Otherwise it points into copy.
    const bool aligned = reinterpret_cast<std::uintptr_t>(values) % alignof(double) == 0;
    if (h.item == 8 && (!h.fortran || p == 1) && aligned) return reinterpret_cast<const double*>(values);
    copy.resize(n * p);
    double* out = copy.data();
    const long long rows = static_cast<long long>(n);
#pragma omp parallel for schedule(static)
    for (long long j0 = 0; j0 < rows; j0 += 4096) {
        // Each block writes its own rows of out, so threads never write the same element. The
        // minimum shortens the last block: 10000 rows give 4096, 4096 and 1808.
        const std::size_t a = static_cast<std::size_t>(j0), b = std::min(n, a + 4096);
        for (std::size_t j = a; j < b; ++j)
            for (std::size_t k = 0; k < p; ++k) {
                // With n = 3 and p = 2, row 1 of column 1 is element 1 * 3 + 1 = 4 in Fortran
                // order and 1 * 2 + 1 = 3 in C order.
                const std::size_t from = h.fortran ? k * n + j : j * p + k;
                if (h.item == 8) {
                    // memcpy rather than a cast pointer, because the values may lie at an address
                    // not aligned for their type.
                    std::memcpy(out + j * p + k, values + from * 8, 8);
                } else {
                    float f;
                    std::memcpy(&f, values + from * 4, 4);
                    out[j * p + k] = static_cast<double>(f);
                }
            }
    }
    return copy.data();
}

}  // namespace

Mapping& Mapping::operator=(Mapping&& o) noexcept {
    if (this != &o) {
        // The old mapping is released before the new one is taken over, and o is emptied so that
        // its destructor does not unmap the same memory. read_binary relies on this to drop a
        // mapping early by assigning an empty one.
        if (data != nullptr) ::munmap(const_cast<char*>(data), size);
        data = o.data;
        size = o.size;
        o.data = nullptr;
        o.size = 0;
    }
    return *this;
}

Mapping::~Mapping() {
    // data is null for an empty file or a mapping that was moved from, and there is nothing to
    // unmap.
    if (data != nullptr) ::munmap(const_cast<char*>(data), size);
}

Mapping map_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw CliError("cannot open the file \"" + path + "\" for reading: " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw CliError("cannot read the file \"" + path + "\": a binary input must be a regular file");
    }
    Mapping m;
    m.size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file gives null data and size 0; the magic or
    // archive length test then reports it.
    if (m.size > 0) {
        void* p = ::mmap(nullptr, m.size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            // Saved first, since close may change errno before the message is built.
            const int e = errno;
            ::close(fd);
            throw CliError("cannot map the file \"" + path + "\": " + std::strerror(e));
        }
        m.data = static_cast<const char*>(p);
    }
    ::close(fd);
    // Closing the descriptor does not end the mapping, which lasts until munmap.
    return m;
}

// `bytes` may be just the beginning of the array, as long as it covers the header; bytes_total is
// the full length the shape is checked against. deflated_header depends on this to check an array
// before inflating the whole of it.
NpyHeader parse_npy_header(std::string_view bytes, std::size_t bytes_total, const std::string& file) {
    NpyHeader h;
    if (bytes.size() < kMagicSize + 2 || std::memcmp(bytes.data(), kMagic, kMagicSize) != 0)
        throw CliError(file + ": not a .npy array (expected the magic \\x93NUMPY at its start)");
    h.major = static_cast<unsigned char>(bytes[6]);
    h.minor = static_cast<unsigned char>(bytes[7]);
    if (!((h.major == 1 || h.major == 2 || h.major == 3) && h.minor == 0))
        throw CliError(file + ": .npy version " + std::to_string(h.major) + "." + std::to_string(h.minor) +
                       "; expected 1.0, 2.0 or 3.0");
    // Version 1 stores the header's length in 2 bytes, the later ones in 4. In version 1, a length
    // of 118 puts the values at 8 + 2 + 118 = 128.
    const std::size_t len_size = h.major == 1 ? 2 : 4;
    if (bytes.size() < 8 + len_size) throw CliError(file + ": the .npy header is cut short");
    const std::size_t header_len = static_cast<std::size_t>(le(bytes.data(), 8, static_cast<int>(len_size)));
    h.data_offset = 8 + len_size + header_len;
    if (bytes.size() < h.data_offset) throw CliError(file + ": the .npy header is cut short");
    const std::string_view dict = bytes.substr(8 + len_size, header_len);
    const std::string_view descr = dict_value(dict, "descr");
    if (descr == "<f8" || descr == "=f8" || descr == "f8") {
        h.item = 8;
    } else if (descr == "<f4" || descr == "=f4" || descr == "f4") {
        h.item = 4;
    } else {
        throw CliError(file + ": dtype '" + std::string(descr) +
                       "'; expected little-endian float64 ('<f8') or float32 ('<f4')");
    }
    const std::string_view order = dict_value(dict, "fortran_order");
    if (order == "True") {
        h.fortran = true;
    } else if (order != "False") {
        throw CliError(file + ": the .npy header has no fortran_order True or False");
    }
    std::vector<long long> shape;
    if (!shape_sizes(dict_value(dict, "shape"), shape))
        throw CliError(file + ": the .npy header has no shape tuple");
    if (shape.empty() || shape.size() > 2)
        throw CliError(file + ": shape " + shape_text(shape) + "; expected a 1-d or 2-d array (n observations x p variables)");
    h.rows = shape[0];
    // A 1-d array of 5 values is read as 5 observations of one variable.
    h.cols = shape.size() == 2 ? shape[1] : 1;
    if (h.rows < 1 || h.cols < 1 || h.rows > INT_MAX || h.cols > INT_MAX)
        throw CliError(file + ": shape " + shape_text(shape) + "; expected at least 1 observation and 1 variable, " +
                       "and fewer than 2^31 of each");
    const std::size_t need = static_cast<std::size_t>(h.rows) * static_cast<std::size_t>(h.cols) *
                             static_cast<std::size_t>(h.item);
    // Dividing back reveals a product that wrapped around. The limits above keep rows * cols below
    // 2^62, but the factor for the item size can still pass 2^64.
    if (need / static_cast<std::size_t>(h.item) / static_cast<std::size_t>(h.cols) != static_cast<std::size_t>(h.rows))
        throw CliError(file + ": shape " + shape_text(shape) + " is too large");
    // The first comparison guards the unsigned subtraction in the second. A 3 x 2 array of float64
    // needs 48 bytes; extra bytes after the values are accepted.
    if (bytes_total < h.data_offset || bytes_total - h.data_offset < need)
        throw CliError(file + ": shape " + shape_text(shape) + " needs " + std::to_string(need) +
                       " bytes of values after the header, the file holds " +
                       std::to_string(bytes_total < h.data_offset ? 0 : bytes_total - h.data_offset) + " (truncated)");
    return h;
}

bool is_binary_input(const std::string& location) {
    // Looks for the same ".npz:" that split_location cuts at, so "a.npz:x" counts as binary
    // whatever the name after the colon.
    return ends_with(location, ".npy") || ends_with(location, ".npz") || location.find(".npz:") != std::string::npos;
}

namespace {

// The archive member or .npy file of a location, its header and its bytes
// (in the mapping, or inflated into `inflated_bytes`).
struct Located {
    // bytes points into this mapping. Moving a Located leaves the mapped address unchanged, so the
    // pointer stays valid while the mapping is held.
    Mapping map;
    std::string where;  // the location as given
    NpyHeader header;
    const char* bytes = nullptr;  // the .npy bytes
    std::size_t size = 0;
    bool deflated = false;
    std::uint64_t inflated_size = 0;
};

// The header of a deflated member: its first bytes inflated.
NpyHeader deflated_header(const Mapping& m, const Member& mb, const std::string& where) {
    // The whole header must end within these 4096 bytes; a longer one is reported as cut short.
    char head[4096];
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw CliError(where + ": cannot start inflating the deflated array");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m.data + mb.offset));
    z.avail_in = static_cast<uInt>(std::min<std::uint64_t>(mb.compressed, 1u << 30));
    z.next_out = reinterpret_cast<Bytef*>(head);
    z.avail_out = sizeof head;
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    const std::size_t got = sizeof head - z.avail_out;
    inflateEnd(&z);
    // Z_OK and Z_BUF_ERROR are expected here, as the output buffer normally fills long before the
    // stream ends.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        throw CliError(where + ": the deflated array cannot be inflated (a damaged archive)");
    return parse_npy_header(std::string_view(head, got), static_cast<std::size_t>(mb.size), where);
}

Located locate(const std::string& location, bool headers_only) {
    Located l;
    l.where = location;
    std::string file, name;
    split_location(location, file, name);
    l.map = map_file(file);
    if (!ends_with(file, ".npz")) {
        l.bytes = l.map.data;
        l.size = l.map.size;
        l.header = parse_npy_header(std::string_view(l.bytes, l.size), l.size, location);
        return l;
    }
    const std::vector<Member> members = zip_members(l.map, file);
    const Member& mb = chosen_member(members, file, name);
    if (mb.method == 8) {
        l.deflated = true;
        l.inflated_size = mb.size;
        l.header = deflated_header(l.map, mb, location);
        // With headers_only, bytes stays null and size 0 for a deflated member, so such a result
        // serves for its header and sizes alone.
        if (headers_only) return l;
        // The caller inflates; keep the member's place.
        l.bytes = l.map.data + mb.offset;
        l.size = static_cast<std::size_t>(mb.compressed);
        return l;
    }
    if (mb.method != 0)
        throw CliError(location + ": compression method " + std::to_string(mb.method) +
                       "; expected a stored or deflated array");
    l.bytes = l.map.data + mb.offset;
    l.size = static_cast<std::size_t>(mb.size);
    l.header = parse_npy_header(std::string_view(l.bytes, l.size), l.size, location);
    return l;
}

}  // namespace

BinaryShape binary_shape(const std::string& location) {
    const Located l = locate(location, true);
    BinaryShape s;
    s.n = l.header.rows;
    s.p = l.header.cols;
    const std::size_t values = static_cast<std::size_t>(s.n) * static_cast<std::size_t>(s.p);
    // l.bytes is null for a deflated member, so the address test must be skipped for it. The
    // conditions here follow arrange's and have to change with them.
    const bool aligned = l.deflated || reinterpret_cast<std::uintptr_t>(l.bytes + l.header.data_offset) % 8 == 0;
    const bool in_place = l.header.item == 8 && (!l.header.fortran || s.p == 1) && aligned;
    // A stored 1000 x 10 array of float32 gives 40000 mapped bytes and 80000 for the copy; as
    // aligned float64 in row order it gives 80000 and 0. A deflated one maps nothing but counts
    // its inflated bytes, plus the copy if one is needed.
    s.mapped_bytes = l.deflated ? 0 : values * static_cast<std::size_t>(l.header.item);
    s.copy_bytes = l.deflated ? static_cast<std::size_t>(l.inflated_size) + (in_place ? 0 : values * 8)
                              : (in_place ? 0 : values * 8);
    return s;
}

BinaryArray read_binary(const std::string& location) {
    Located l = locate(location, false);
    BinaryArray a;
    a.file = location;
    a.n = l.header.rows;
    a.p = l.header.cols;
    if (l.deflated) {
        // inflated reads just the offset and the two sizes, so name and method keep their
        // defaults.
        Member mb;
        mb.offset = static_cast<std::uint64_t>(l.bytes - l.map.data);
        mb.compressed = l.size;
        mb.size = l.inflated_size;
        std::vector<double> raw = inflated(l.map, mb, location);
        // Releases the file's mapping before arrange may allocate a second buffer. l.bytes is
        // dangling from here on; the values are reached through raw.
        l.map = Mapping();
        const char* values = reinterpret_cast<const char*>(raw.data()) + l.header.data_offset;
        std::vector<double> copy;
        const double* x = arrange(l.header, values, copy);
        if (x == copy.data()) {
            a.copy = std::move(copy);
        } else {
            // The inflated values are used where they lie, the header before them.
            const std::size_t count = static_cast<std::size_t>(a.n) * static_cast<std::size_t>(a.p);
            // The two ranges may overlap, hence memmove. For a 3 x 2 float64 array behind a
            // 128-byte header, raw has 23 doubles; the six values move to its front and the resize
            // drops the rest.
            std::memmove(raw.data(), values, count * 8);
            raw.resize(count);
            a.copy = std::move(raw);
        }
        // Set after the moves above. Moving a vector hands over its buffer, so x stays valid when
        // the result itself is moved.
        a.x = a.copy.data();
        return a;
    }
    a.x = arrange(l.header, l.bytes + l.header.data_offset, a.copy);
    // There is at least one value, so an empty copy means arrange used the mapping in place. The
    // mapping must then move into the result, or x would dangle once l is destroyed.
    if (a.copy.empty()) {
        a.map = std::move(l.map);
    }  // else the mapping goes with l: the copy holds the values
    return a;
}

}  // namespace torva::cli
