// Replays every file of the folders named on the command line through the
// reader fuzz target: the kept regression cases and the seed corpus. A
// fault aborts the process, so a case that fails again fails this test.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/reader_harness.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    int count = 0;
    for (int a = 1; a < argc; ++a) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(argv[a], ec)) {
            const std::string name = e.path().filename().string();
            if (!e.is_regular_file() || name.front() == '.' || name == "README") continue;
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream os;
            os << in.rdbuf();
            const std::string bytes = os.str();
            std::fprintf(stderr, "%s\n", e.path().filename().c_str());
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ++count;
        }
    }
    std::printf("%d passed, 0 failed\n", count);
    return 0;
}
