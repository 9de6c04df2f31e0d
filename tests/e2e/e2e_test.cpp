// End-to-end runs of the torva binary. Every directory tests/e2e/cases/<case>/
// is one test: its files (all but expected/) are copied into a fresh
// directory, torva runs there with answers.txt on standard input, and the run
// is compared with expected/: stdout, status (the exit status as text),
// stderr when the case has one, and every other file byte for byte with the
// file of the same name the run produced. tests/e2e/regen.sh rewrites expected/.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path source_root() {
    if (const char* env = std::getenv("TORVA_SOURCE"); env && *env) return env;
    return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

fs::path cases_dir() { return source_root() / "tests" / "e2e" / "cases"; }

std::vector<std::string> discover_cases() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(cases_dir(), ec)) {
        if (entry.is_directory() && fs::exists(entry.path() / "answers.txt")) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// Runs `binary` in `dir` with answers.txt as standard input; returns the exit
// status (128 + signal number when it was killed).
int run_in(const fs::path& binary, const fs::path& dir) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        const int in = ::open("answers.txt", O_RDONLY);
        const int out = ::open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The first differing line of two texts, with its number, for the failure message.
std::string first_difference(const std::string& want, const std::string& got) {
    std::istringstream a(want), b(got);
    std::string la, lb;
    for (int n = 1;; ++n) {
        const bool ha = static_cast<bool>(std::getline(a, la));
        const bool hb = static_cast<bool>(std::getline(b, lb));
        if (!ha && !hb) return "texts differ only in line endings";
        if (!ha || !hb || la != lb) {
            return "first difference at line " + std::to_string(n) + ":\n  expected: " +
                   (ha ? "\"" + la + "\"" : "<end>") + "\n  actual:   " +
                   (hb ? "\"" + lb + "\"" : "<end>");
        }
    }
}

class E2E : public ::testing::TestWithParam<std::string> {};

TEST_P(E2E, MatchesExpected) {
    const char* bin = std::getenv("TORVA_BINARY");
    ASSERT_TRUE(bin && *bin) << "TORVA_BINARY must name the built torva";
    const fs::path binary = fs::absolute(bin);
    const fs::path src = cases_dir() / GetParam();
    const fs::path expected = src / "expected";
    ASSERT_TRUE(fs::is_directory(expected)) << "no expected/ in " << src
                                            << " (run tests/e2e/regen.sh " << GetParam() << ")";

    std::string tmpl = (fs::temp_directory_path() / ("torva_e2e_" + GetParam() + "_XXXXXX")).string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path work = tmpl;
    for (const auto& entry : fs::directory_iterator(src)) {
        if (entry.path().filename() == "expected") continue;
        fs::copy(entry.path(), work / entry.path().filename(), fs::copy_options::recursive);
    }

    const int status = run_in(binary, work);

    std::string want_status = slurp(expected / "status");
    while (!want_status.empty() && std::isspace(static_cast<unsigned char>(want_status.back()))) {
        want_status.pop_back();
    }
    EXPECT_EQ(want_status, std::to_string(status)) << "exit status";

    for (const auto& entry : fs::directory_iterator(expected)) {
        const std::string name = entry.path().filename().string();
        if (name == "status") continue;
        const fs::path produced =
            name == "stdout" ? work / ".stdout" : name == "stderr" ? work / ".stderr" : work / name;
        if (!fs::exists(produced)) {
            ADD_FAILURE() << name << " was not produced";
            continue;
        }
        const std::string want = slurp(entry.path());
        const std::string got = slurp(produced);
        EXPECT_TRUE(want == got) << name << ": " << first_difference(want, got);
    }

    if (!HasFailure()) {
        fs::remove_all(work);
    } else {
        std::cout << "run directory kept: " << work << "\n";
    }
}

std::string case_name(const ::testing::TestParamInfo<std::string>& info) {
    std::string s = info.param;
    for (char& c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return s;
}

INSTANTIATE_TEST_SUITE_P(Cases, E2E, ::testing::ValuesIn(discover_cases()), case_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(E2E);

}  // namespace
