/*
 * Writes per-observation results as CSV text or an NPY array. Each stage function opens a stream,
 * sends a header, lets stream_rows send the rows and closes the stream for its digest. stream_rows
 * has threads turn blocks of rows into text or bytes through block_of and an append function,
 * while the calling thread alone writes to the folder. The header functions and the row appenders
 * must agree on which optional columns exist and in what order.
 */
#include "cli/assignments.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <thread>

#include "cli/number_text.h"

namespace torva::cli {

namespace {

// append_npy_rows copies doubles from memory unconverted, so the machine's byte order must be the
// one the header declares.
static_assert(std::endian::native == std::endian::little, "assignments.npy is written as '<f8'");

// The rows [from, to) of one block: their classes and, when formed from the
// model, their factor scores (scores then holds the block's rows only).
struct Block {
    std::size_t from = 0, to = 0;
    std::vector<int> classes;
    std::vector<double> scores;
    // Indexed from the block's first row, whereas posteriors, tweights and log_density are indexed
    // by observation.
    const double* score_rows = nullptr;  // row `from` of the n x q scores, or null
};

Block block_of(const AssignmentColumns& a, std::size_t from, std::size_t to) {
    Block b;
    b.from = from;
    b.to = to;
    const std::size_t g = static_cast<std::size_t>(a.g), q = static_cast<std::size_t>(a.q);
    b.classes = classes(a.posteriors + from * g, static_cast<int>(to - from), a.g);
    if (a.scores) {
        b.score_rows = a.scores + from * q;
    } else if (a.model && q > 0) {
        const std::size_t p = static_cast<std::size_t>(a.data.p);
        const DataView rows{static_cast<int>(to - from), a.data.p, a.data.x + from * p};
        b.scores = factor_scores(*a.model, rows, b.classes);
        // Moving the Block on return keeps this pointer valid, because a moved vector hands over
        // its buffer; a copied Block would still point into the original's scores.
        b.score_rows = b.scores.data();
    }
    return b;
}

void append_csv_rows(const AssignmentColumns& a, const Block& b, std::string& out) {
    const std::size_t g = static_cast<std::size_t>(a.g), q = static_cast<std::size_t>(a.q);
    for (std::size_t j = b.from; j < b.to; ++j) {
        const std::size_t r = j - b.from;
        const int c = b.classes[r];
        const double* t = a.posteriors + j * g;
        out += std::to_string(j + 1) + ',' + std::to_string(c + 1) + ',' + number_text(t[c]);
        for (std::size_t i = 0; i < g; ++i) out += ',' + number_text(t[i]);
        if (a.tweights)
            for (std::size_t i = 0; i < g; ++i) out += ',' + number_text(a.tweights[j * g + i]);
        if (b.score_rows)
            for (std::size_t l = 0; l < q; ++l) out += ',' + number_text(b.score_rows[r * q + l]);
        if (a.log_density) out += ',' + number_text(a.log_density[j]);
        out += '\n';
    }
}

std::size_t npy_width(const AssignmentColumns& a) {
    return assignments_npy_columns(a).size();
}

void append_npy_rows(const AssignmentColumns& a, const Block& b, std::string& out) {
    const std::size_t g = static_cast<std::size_t>(a.g), q = static_cast<std::size_t>(a.q);
    std::vector<double> row;
    row.reserve(npy_width(a));
    for (std::size_t j = b.from; j < b.to; ++j) {
        const std::size_t r = j - b.from;
        row.clear();
        row.push_back(static_cast<double>(b.classes[r] + 1));
        row.insert(row.end(), a.posteriors + j * g, a.posteriors + (j + 1) * g);
        if (a.tweights) row.insert(row.end(), a.tweights + j * g, a.tweights + (j + 1) * g);
        if (b.score_rows) row.insert(row.end(), b.score_rows + r * q, b.score_rows + (r + 1) * q);
        if (a.log_density) row.push_back(a.log_density[j]);
        // The row must hold exactly npy_width values, in the order of assignments_npy_columns, or
        // the array no longer matches the shape in its header.
        out.append(reinterpret_cast<const char*>(row.data()), row.size() * sizeof(double));
    }
}

// Forms the rows in blocks, up to `threads` blocks side by side, and streams
// each round's blocks to the folder in their order: the bytes depend on the
// block size alone, never on the threads.
template <class Append>
void stream_rows(OutputFolder& folder, const AssignmentColumns& a, const RowWriting& w, Append&& append) {
    const std::size_t n = static_cast<std::size_t>(std::max(0, a.n));
    const std::size_t rows = std::max<std::size_t>(1, w.block_rows);
    // Rounded up: 70,000 rows in blocks of 32,768 make 3 blocks, the last with 4,464 rows.
    const std::size_t blocks = (n + rows - 1) / rows;
    const std::size_t team =
        std::min<std::size_t>(std::max<std::size_t>(1, blocks), static_cast<std::size_t>(usable_threads(w.threads)));
    std::vector<std::string> texts(team);
    // One slot per block of a round, as an exception leaving a std::thread would end the program.
    std::vector<std::exception_ptr> errors(team);
    // With 3 blocks and a team of 2, the rounds are blocks 0 and 1, then block 2, so no more than
    // 2 texts are held at once.
    for (std::size_t first = 0; first < blocks; first += team) {
        const std::size_t round = std::min(team, blocks - first);
        const auto form = [&](std::size_t k) {
            try {
                const std::size_t from = (first + k) * rows;
                texts[k].clear();
                append(a, block_of(a, from, std::min(n, from + rows)), texts[k]);
            } catch (...) {
                errors[k] = std::current_exception();
            }
        };
        std::vector<std::thread> helpers;
        for (std::size_t k = 1; k < round; ++k) {
            try {
                helpers.emplace_back(form, k);
            } catch (const std::exception&) {
                form(k);  // no thread to be had: formed here
            }
        }
        form(0);
        // Joining comes before the texts are read and before any rethrow, since destroying a
        // joinable thread ends the program.
        for (std::thread& t : helpers) t.join();
        for (std::size_t k = 0; k < round; ++k) {
            // The earliest failed block of the round decides the error; blocks before it have
            // already been streamed.
            if (errors[k]) std::rethrow_exception(errors[k]);
            folder.stream_bytes(texts[k].data(), texts[k].size());
        }
    }
}

}  // namespace

std::vector<int> classes(const double* posteriors, int n, int g) {
    std::vector<int> c(static_cast<std::size_t>(std::max(0, n)), 0);
    for (std::size_t j = 0; j < c.size(); ++j) {
        const double* t = posteriors + j * static_cast<std::size_t>(g);
        // Starting at 0 with a strict comparison keeps the first of equals: {0.4, 0.4, 0.2} gives
        // 0. A NaN in column 0 stays best, since comparisons with it are false.
        int best = 0;
        for (int i = 1; i < g; ++i)
            if (t[i] > t[best]) best = i;
        c[j] = best;
    }
    return c;
}

std::string assignments_csv_header(const AssignmentColumns& a) {
    std::string out = "observation,class,max_posterior";
    for (int i = 1; i <= a.g; ++i) out += ",posterior_" + std::to_string(i);
    if (a.tweights)
        for (int i = 1; i <= a.g; ++i) out += ",tweight_" + std::to_string(i);
    // The same condition decides in block_of whether score values exist, so the two must change
    // together.
    if (a.scores || (a.model && a.q > 0))
        for (int l = 1; l <= a.q; ++l) out += ",score_" + std::to_string(l);
    if (a.log_density) out += ",log_density";
    out += '\n';
    return out;
}

FileDigest stage_assignments_csv(OutputFolder& folder, const std::string& name, const AssignmentColumns& a,
                                 const RowWriting& w) {
    folder.begin_stream(name);
    const std::string header = assignments_csv_header(a);
    folder.stream_bytes(header.data(), header.size());
    stream_rows(folder, a, w, append_csv_rows);
    return folder.finish_stream();
}

std::vector<std::string> assignments_npy_columns(const AssignmentColumns& a) {
    // Unlike the CSV, the array has no observation number or separate largest posterior, so the
    // posteriors follow the class directly.
    std::vector<std::string> c = {"class"};
    for (int i = 1; i <= a.g; ++i) c.push_back("posterior_" + std::to_string(i));
    if (a.tweights)
        for (int i = 1; i <= a.g; ++i) c.push_back("tweight_" + std::to_string(i));
    if (a.scores || (a.model && a.q > 0))
        for (int l = 1; l <= a.q; ++l) c.push_back("score_" + std::to_string(l));
    if (a.log_density) c.push_back("log_density");
    return c;
}

std::string assignments_npy_header(const AssignmentColumns& a) {
    std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(a.n) + ", " +
                       std::to_string(npy_width(a)) + "), }";
    // magic (6) + version (2) + length (2) + dict + spaces + '\n': a multiple of 64.
    const std::size_t unpadded = 10 + dict.size() + 1;
    // For a 60-byte dict, unpadded is 71 and 57 spaces bring the header to 128 bytes; the outer %
    // 64 adds none when the size already fits.
    dict.append((64 - unpadded % 64) % 64, ' ');
    dict += '\n';
    std::string out = "\x93NUMPY";
    out += '\x01';
    // Appended as a char, because a string literal would end at the zero byte.
    out += '\x00';
    // The length counts dict with its padding and newline, low byte first: 118 when dict began at
    // 60 bytes.
    out += static_cast<char>(dict.size() & 0xFF);
    out += static_cast<char>((dict.size() >> 8) & 0xFF);
    return out + dict;
}

FileDigest stage_assignments_npy(OutputFolder& folder, const std::string& name, const AssignmentColumns& a,
                                 const RowWriting& w) {
    folder.begin_stream(name);
    // The header goes first and already states the row count, so the rows that follow must number
    // exactly n.
    const std::string header = assignments_npy_header(a);
    folder.stream_bytes(header.data(), header.size());
    stream_rows(folder, a, w, append_npy_rows);
    return folder.finish_stream();
}

}  // namespace torva::cli
