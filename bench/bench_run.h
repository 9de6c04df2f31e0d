// Whole runs of the program for the benchmarks (bench_analysis.cpp,
// bench_targets.cpp): the bundled examples, generated data files kept for the
// life of the process, a scratch directory entered while it lives, one run
// from a text of answers, and the thread count of a benchmark argument.
#pragma once

#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <string>

#include "bench_problem.h"
#include "driver/run.h"
#include "textio/freeform_reader.h"
#include "textio/units.h"

namespace torva::bench {

namespace fs = std::filesystem;

// The examples folder of the source tree (TORVA_SOURCE, or beside bench/).
inline fs::path examples_dir() {
    if (const char* src = std::getenv("TORVA_SOURCE")) return fs::path(src) / "examples";
    return fs::path(__FILE__).parent_path().parent_path() / "examples";
}

// A generated data file (make_data, g = 4) of n observations of p variables
// with q factors, with the true partition after the data when `labels` is
// set; written once per process and removed when it ends.
inline fs::path generated_data(int n, int p, int q, bool labels) {
    struct Files {
        fs::path dir = fs::temp_directory_path() / ("torva_bench_data_" + std::to_string(::getpid()));
        ~Files() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    };
    static Files files;
    const fs::path path = files.dir / ("d_" + std::to_string(n) + "_" + std::to_string(p) + "_" +
                                       std::to_string(q) + (labels ? "_part" : "") + ".dat");
    if (!fs::exists(path)) {
        fs::create_directories(files.dir);
        State s;
        make_data(s, n, p, 4, q);
        write_data(s, path.string());
        if (labels) {
            std::ofstream out(path, std::ios::app);
            for (int j = 0; j < n; ++j) out << (j % 4 + 1) << ((j + 1) % 20 ? " " : "\n");
            out << "\n";
        }
    }
    return path;
}

// A scratch directory, entered while it lives, holding the data as b.dat
// (a link to it, or a copy), so the file names stay within the 30
// characters the dialogue reads.
class Scratch {
public:
    Scratch(const fs::path& data, bool link) {
        dir_ = fs::temp_directory_path() / ("torva_bench_run_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        fs::remove(dir_ / "b.dat");
        if (link)
            fs::create_symlink(fs::absolute(data), dir_ / "b.dat");
        else
            fs::copy_file(data, dir_ / "b.dat");
        old_ = fs::current_path();
        fs::current_path(dir_);
    }
    ~Scratch() {
        fs::current_path(old_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

private:
    fs::path dir_, old_;
};

// One whole run in the current directory from the answers (written to
// answers.txt), the console discarded, after removing the files named in
// `fresh` (the bootstrap file is appended to); the exit status.
inline int run_answers(const std::string& answers, std::initializer_list<const char*> fresh) {
    for (const char* f : fresh) std::remove(f);
    std::ofstream("answers.txt") << answers;
    std::FILE* fp = std::fopen("answers.txt", "r");
    if (!fp) return -1;
    FreeReader console(fp, "standard input", true);
    std::ostream discard(nullptr);
    units::attach(kConsole, &discard);
    const int status = run_program(console);
    units::attach(kConsole, nullptr);
    units::close_all();
    return status;
}

// The threads a benchmark argument asks for: the value, or every processor
// for 0.
inline int thread_count(long long arg) { return arg > 0 ? static_cast<int>(arg) : omp_get_num_procs(); }

}  // namespace torva::bench
