// Bounded random-input driver for the reader fuzz target, for machines
// without libFuzzer: mutates the seed inputs (a built-in set and the files of
// the folders named on the command line) with the edits that matter to a
// free-form reader (separators, signs, exponents, words that are not numbers,
// truncation, repetition), for a number of inputs or seconds, from a seed.
//   torva_fuzz_random [--runs N] [--seconds S] [--seed K] [--crash-dir DIR] [SEED_DIR...]
// An input that makes the target fail is written to DIR/crash-<hash> (by
// default fuzz/regressions of the source tree) and printed in hex, so that it
// can be kept and replayed as a regression case.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/reader_harness.h"

// Under AddressSanitizer its report ends the process without a signal; its
// death callback saves the input instead.
#if defined(__SANITIZE_ADDRESS__)
#define TORVA_HAVE_SANITIZER_CALLBACK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORVA_HAVE_SANITIZER_CALLBACK 1
#endif
#endif
#ifdef TORVA_HAVE_SANITIZER_CALLBACK
#include <sanitizer/common_interface_defs.h>
#endif

namespace fs = std::filesystem;

namespace {

// The input being run, for the fault reporters (fixed storage: a signal
// handler reads it).
constexpr std::size_t kMaxInput = 1 << 16;
char g_current[kMaxInput];
std::size_t g_current_size = 0;
char g_crash_path[4096];

void write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Async-signal-safe: saves and prints the current input.
void report_current() {
    const int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        write_all(fd, g_current, g_current_size);
        ::close(fd);
    }
    static const char head[] = "\ntorva_fuzz_random: the target failed on this input (hex), saved as ";
    write_all(2, head, sizeof head - 1);
    write_all(2, g_crash_path, std::strlen(g_crash_path));
    write_all(2, "\n", 1);
    static const char digits[] = "0123456789abcdef";
    for (std::size_t k = 0; k < g_current_size; ++k) {
        const unsigned char c = static_cast<unsigned char>(g_current[k]);
        const char pair[2] = {digits[c >> 4], digits[c & 15]};
        write_all(2, pair, 2);
    }
    write_all(2, "\n", 1);
}

extern "C" void on_fault(int sig) {
    report_current();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

#ifdef TORVA_HAVE_SANITIZER_CALLBACK
extern "C" void on_sanitizer_death() { report_current(); }
#endif

std::vector<std::string> builtin_seeds() {
    const std::string data = "1 2.5 -3\n4e1 .5 6\n7 8 9\n1,2,3\n0.5 1D2 -1e-3\n";
    return {
        std::string("\x00\x00\x03\x02\x01\x00", 6) + data,                      // plain
        std::string("\x00\x01\x02\x03\x01\x00", 6) + data,                      // transposed
        std::string("\x00\x02\x03\x02\x01\x01\x01\x03", 8) + data,              // subset
        std::string("\x00\x03\x03\x02\x01\x00", 6) + data + "1 2 1 2\n",        // partition
        std::string("\x00\x06\x01\x01\x01\x00", 6) + "1\n0.5\n2\n1\n",          // parameters
        std::string("\x00\x06\x02\x02\x02\x00", 6) + data + "0 0\n1\n0 1\n1 1\n1\n0 1\n0.5 0.5\n",
        std::string("\x01\x00\x01\x02\x03\x0c\x0d\x24\x25", 9) + "3\n2.5\nrun.out\nyes\n1 2 3 4\n1 2\n",
        std::string("\x01\x05\x04\x03\x02\x01\x00\x05\x04", 9) + "1e3 2\n-4 x\nname\n\n\n7\n",
    };
}

const char* const kTokens[] = {" ", "\n", ",", "\t", "\r\n", "1", "-", "+", ".", "e", "E", "d", "D",
                               "0", "9", "nan", "NaN", "inf", "-Infinity", "1e999", "1d-999",
                               "99999999999", "2147483648", "-0", "0x10", "'", "\"", "abc", "1.5e",
                               ";", "#", "yes", "\x01", "\xff"};

std::string mutate(std::string s, std::mt19937_64& rng) {
    auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 7) {
            case 0:  // flip a byte
                if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
                break;
            case 1: {  // insert a token
                const char* t = kTokens[pick(sizeof kTokens / sizeof *kTokens)];
                s.insert(pick(s.size() + 1), t);
                break;
            }
            case 2:  // cut a range
                if (!s.empty()) {
                    const std::size_t at = pick(s.size());
                    s.erase(at, 1 + pick(8));
                }
                break;
            case 3:  // truncate
                s.resize(pick(s.size() + 1));
                break;
            case 4:  // repeat a range
                if (!s.empty()) {
                    const std::size_t at = pick(s.size());
                    const std::string part = s.substr(at, 1 + pick(16));
                    s.insert(at, part);
                }
                break;
            case 5:  // change a header byte (the target's choices)
                if (!s.empty()) s[pick(std::min<std::size_t>(s.size(), 9))] = static_cast<char>(rng());
                break;
            default: {  // a run of random digits and separators
                std::string run;
                const std::size_t len = 1 + pick(12);
                for (std::size_t k = 0; k < len; ++k) run += "0123456789 .-e\n"[pick(15)];
                s.insert(pick(s.size() + 1), run);
                break;
            }
        }
    }
    if (s.size() > kMaxInput) s.resize(kMaxInput);
    return s;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

}  // namespace

int main(int argc, char** argv) {
    long long runs = -1;
    double seconds = -1.0;
    unsigned long long seed = 1;
    std::string crash_dir = TORVA_FUZZ_DIR "/regressions";
    std::vector<std::string> seed_dirs;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--runs" && a + 1 < argc) runs = std::atoll(argv[++a]);
        else if (arg == "--seconds" && a + 1 < argc) seconds = std::atof(argv[++a]);
        else if (arg == "--seed" && a + 1 < argc) seed = std::strtoull(argv[++a], nullptr, 10);
        else if (arg == "--crash-dir" && a + 1 < argc) crash_dir = argv[++a];
        else seed_dirs.push_back(arg);
    }
    if (runs < 0 && seconds < 0) runs = 10000;

    std::vector<std::string> pool = builtin_seeds();
    for (const std::string& d : seed_dirs) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(d, ec))
            if (e.is_regular_file()) pool.push_back(slurp(e.path()));
    }

    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_fault);
#ifdef TORVA_HAVE_SANITIZER_CALLBACK
    __sanitizer_set_death_callback(on_sanitizer_death);
#endif

    std::mt19937_64 rng(seed);
    const auto start = std::chrono::steady_clock::now();
    long long done = 0;
    for (;; ++done) {
        if (runs >= 0 && done >= runs) break;
        if (seconds >= 0 && (done & 63) == 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds)
            break;
        std::string input = mutate(pool[static_cast<std::size_t>(rng() % pool.size())], rng);
        // Keep some mutants as seeds of further mutation, in a bounded pool.
        if (rng() % 16 == 0) {
            if (pool.size() < 4096) pool.push_back(input);
            else pool[static_cast<std::size_t>(rng() % pool.size())] = input;
        }
        std::memcpy(g_current, input.data(), input.size());
        g_current_size = input.size();
        const std::size_t h = std::hash<std::string>{}(input);
        std::snprintf(g_crash_path, sizeof g_crash_path, "%s/crash-%016zx", crash_dir.c_str(), h);
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
    std::printf("torva_fuzz_random: %lld inputs, seed %llu, no failure\n", done, seed);
    return 0;
}
