// One fuzz input through the free-form reader and the data reader. The first
// byte picks the target:
//   even: the data file. Bytes 1..5 give the layout (plain, transposed,
//         subset), what follows the data (nothing, a partition, parameters),
//         n (1..8), p (1..5), g (1..4) and the column list of a subset (a
//         column may lie outside the file, which the reader refuses); the rest
//         is the file's text. Everything read must be a finite number.
//   odd:  the console. Bytes 1..8 are eight read statements (integer, real,
//         name, word, a list of integers or reals); the rest is the input.
// Every input's text is also read as one list of reals and as one list of
// integers, line by line and in pieces (windows of a few bytes, the file read
// at several places, lists of any length): the values, the message of a
// failure, the lines met and the values left must agree; and as a table of
// the command line whole, in pieces of a few bytes on three threads and cell
// by cell: the table or the message must agree.
// Refusals (InputError, the column-list stop) are expected outcomes; any other
// exception, a crash, or a value that is not finite aborts.
#include "fuzz/reader_harness.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <string>
#include <type_traits>
#include <vector>

#include "cli/cli_error.h"
#include "cli/table_reader.h"
#include "engine/model_state.h"
#include "input/data_reader.h"
#include "input/start_readers.h"
#include "textio/freeform_reader.h"
#include "textio/program_stop.h"
#include "textio/units.h"

namespace {

using namespace torva;

// Swallows what the readers write to the console and the report.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void attach_null_sinks() {
    static NullBuffer buffer;
    static std::ostream sink(&buffer);
    for (int unit : {kStderr, kConsole, kReport, kScript, kModel, kBoot, kSide}) units::attach(unit, &sink);
}

void require(bool ok) {
    if (!ok) std::abort();
}

void require_finite(const std::vector<double>& v, std::size_t count) {
    for (std::size_t k = 0; k < count && k < v.size(); ++k) require(std::isfinite(v[k]));
}

// A reader over `text` (kept alive by the caller), named like a data file.
FreeReader reader_over(std::string& text, const char* name) {
    std::FILE* fp = fmemopen(text.empty() ? nullptr : text.data(), text.size(), "r");
    require(fp != nullptr || text.empty());
    return FreeReader(fp, name, true);
}

void data_file(const std::uint8_t* data, std::size_t size) {
    std::uint8_t h[6] = {0, 0, 0, 0, 0, 0};
    std::size_t used = 0;
    for (; used < 6 && used < size; ++used) h[used] = data[used];
    const int layout = h[1] % 3;
    const int after = (h[1] / 3) % 3;
    const int n = 1 + h[2] % 8;
    const int p = 1 + h[3] % 5;
    const int g = 1 + h[4] % 4;
    const int nsub = layout == 2 ? 1 + h[5] % (p + 1) : p;

    State s;
    s.nind = n;
    s.natt = p;
    s.nattq = 1;
    s.sub.assign(static_cast<std::size_t>(nsub) + 2, 0);
    s.sub[0] = 100;
    s.sub[1] = layout == 2 && nsub == p ? p - 1 : nsub;  // a subset differs from p
    if (s.sub[1] < 1) s.sub[1] = 1;
    for (int k = 0; k < s.sub[1]; ++k) {
        const std::uint8_t b = used < size ? data[used++] : static_cast<std::uint8_t>(k);
        s.sub[static_cast<std::size_t>(k) + 2] = 1 + b % (p + 1);  // p + 1 lies outside the file
    }
    std::string text(reinterpret_cast<const char*>(data + used), size - used);
    FreeReader in = reader_over(text, "fuzz.dat");

    if (layout == 2 && s.sub[1] == p) return;  // a one-column file has no proper subset
    const double itrans = layout == 1 ? 1.0 : 0.0;
    try {
        in.count_lines(p);
        require(readx(s, itrans, in) == 0);
        const FreeReader::LineCount lines = in.stop_line_count();
        require(lines.first <= lines.last && (lines.first > 0 || !lines.one_matches));
        s.natt = s.sub[1];
        require_finite(s.x, s.x.size());
        allocate_model(s, g + 1);
        if (after == 1) {
            std::vector<int> ialloc(static_cast<std::size_t>(s.nind), 0);
            in.read_ints(ialloc, "the initial partition");
            if (!check_partition(ialloc, g)) return;
            readalloc(s, ialloc, g);
            for (int k = 0; k < g; ++k) require(s.t[static_cast<std::size_t>(k)] > 0.0);
            require_finite(s.xmu, static_cast<std::size_t>(g) * s.natt);
        } else if (after == 2) {
            readpara(s, g, in);
            require_finite(s.xmu, static_cast<std::size_t>(g) * s.natt);
            require_finite(s.xvar, static_cast<std::size_t>(g) * s.pp());
            require_finite(s.t, static_cast<std::size_t>(g));
        }
        std::vector<double> cmean, cvar;
        int status = 0;
        kstand(s, cmean, cvar, status);
        require(status == 0);
        require(in.count_rest() >= 0);
    } catch (const InputError&) {
    } catch (const ProgramStop& stop) {
        require(stop.status == 2);
    }
}

void console(const std::uint8_t* data, std::size_t size) {
    std::uint8_t ops[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t used = 1;
    for (int k = 0; k < 8 && used < size; ++k) ops[k] = data[used++];
    std::string text(reinterpret_cast<const char*>(data + used), size - used);
    FreeReader in = reader_over(text, "standard input");
    try {
        for (std::uint8_t op : ops) {
            const std::size_t count = 1 + (op >> 3) % 4;
            switch (op % 6) {
                case 0: in.read_int("an answer"); break;
                case 1: require(std::isfinite(in.read_real("an answer"))); break;
                case 2: {
                    // A whole line: no line end inside, no trailing blank.
                    const std::string name = in.read_name("a file name");
                    require(name.find('\n') == std::string::npos && (name.empty() || name.back() != ' '));
                    break;
                }
                case 3: require(in.read_word("a word").size() <= 7); break;
                case 4: {
                    std::vector<int> v(count);
                    in.read_ints(v, "a list");
                    break;
                }
                default: {
                    std::vector<double> v(count);
                    in.read_reals(v, "a list");
                    require_finite(v, v.size());
                    break;
                }
            }
        }
    } catch (const InputError& e) {
        const std::string msg = e.what();
        require(msg.find('\n') == std::string::npos);  // one line
    }
}

// What one read of a list left: its values, its message, the lines it met
// and the values after it.
template <class T>
struct ListRead {
    std::vector<T> values;
    std::string error;
    FreeReader::LineCount lines;
    long rest = -1;
    long line = 0;
};

// `count` values of `text` read from a file in memory, line by line or in
// pieces over windows of `window` bytes.
template <class T>
ListRead<T> read_list(const std::string& text, long count, bool pieces, std::size_t window, long per_line) {
    ListRead<T> r;
    const int fd = ::memfd_create("torva_fuzz", 0);
    require(fd >= 0);
    require(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    require(::lseek(fd, 0, SEEK_SET) == 0);
    std::FILE* fp = ::fdopen(fd, "r");
    require(fp != nullptr);
    FreeReader in(fp, "fuzz.dat", true);
    SideBySide side;
    side.team = 3;
    side.run = [](int team, const std::function<void(int)>& job) {
        for (int t = 0; t < team; ++t) job(t);
    };
    in.set_window(window);
    in.set_pieces_from(1);
    r.values.assign(static_cast<std::size_t>(count), T{});
    try {
        in.count_lines(per_line);
        if constexpr (std::is_same_v<T, int>) {
            if (pieces)
                in.read_ints(r.values, "the partition", side);
            else
                in.read_ints(r.values, "the partition");
        } else {
            if (pieces)
                in.read_reals(r.values, "the data matrix", side);
            else
                in.read_reals(r.values, "the data matrix");
        }
        r.lines = in.stop_line_count();
        r.line = in.line_number();
        r.rest = in.count_rest();
    } catch (const InputError& e) {
        r.error = e.what();
    }
    return r;
}

template <class T>
void pieces_agree(const std::string& text, long count, std::size_t window, long per_line) {
    const ListRead<T> a = read_list<T>(text, count, false, 0, per_line);
    const ListRead<T> b = read_list<T>(text, count, true, window, per_line);
    require(a.error == b.error);
    require(a.lines.first == b.lines.first && a.lines.last == b.lines.last &&
            a.lines.one_matches == b.lines.one_matches);
    require(a.line == b.line && a.rest == b.rest);
    if (a.error.empty()) require(a.values == b.values);
}

// The outcome of reading a table: the table, or the message refusing it.
struct TableRead {
    cli::Table table;
    std::string error;
};

TableRead read_table_text(const std::string& text, cli::HeaderMode header, const cli::TableReading& how) {
    TableRead r;
    try {
        r.table = cli::parse_table(text, "fuzz.csv", header, how);
    } catch (const cli::CliError& e) {
        r.error = e.what();
    }
    return r;
}

// The text read as a table whole, in pieces of a few bytes on three threads,
// and cell by cell: the same table (bit for bit) or the same message.
void tables_agree(const std::string& text, cli::HeaderMode header, std::size_t piece_bytes) {
    const TableRead a = read_table_text(text, header, {1, cli::TableReading::kPieceBytes, true});
    for (const cli::TableReading& how : {cli::TableReading{3, piece_bytes, true},
                                         cli::TableReading{1, cli::TableReading::kPieceBytes, false}}) {
        const TableRead b = read_table_text(text, header, how);
        require(a.error == b.error);
        require(a.table.rows == b.table.rows && a.table.cols == b.table.cols);
        require(a.table.separator == b.table.separator && a.table.names == b.table.names);
        require(a.table.lines == b.table.lines && a.table.values.size() == b.table.values.size());
        for (std::size_t k = 0; k < a.table.values.size(); ++k)
            require(std::memcmp(&a.table.values[k], &b.table.values[k], sizeof(double)) == 0);
        require_finite(b.table.values, b.table.values.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (attach_null_sinks(), true);
    (void)ready;
    if (size == 0) return 0;
    if (data[0] % 2 == 0)
        data_file(data, size);
    else
        console(data, size);
    if (size > 3) {
        const std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
        const long count = 1 + data[1] % 40;
        const std::size_t window = 1 + data[2] % 32;
        const long per_line = data[1] % 5;
        pieces_agree<double>(text, count, window, per_line);
        pieces_agree<int>(text, count, window, per_line);
        tables_agree(text, static_cast<cli::HeaderMode>(data[1] % 3), window);
    }
    return 0;
}
