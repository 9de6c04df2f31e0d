// The room below the memory cgroup limits, read from made-up cgroup trees of
// version 2, version 1 and both side by side.
#include "input/memory_limit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace torva {
namespace {

namespace fs = std::filesystem;

struct Case {
    const char* name;
    // A line reads hierarchy:controllers:path; "0::/a/b" is the version 2 form, "4:memory:/x/y" a
    // version 1 one.
    std::string self;                                        // /proc/self/cgroup
    std::vector<std::pair<std::string, std::string>> files;  // path under the root, contents
    unsigned long long room;
};

TEST(CgroupRoom, SmallestRoomOfTheGroupAndTheGroupsAboveIt) {
    // This is 2^63 - 4096, what a version 1 group without a limit shows when pages are 4096 bytes.
    const std::string v1_none = "9223372036854771712\n";
    // In the first case b leaves 1000 - 300 = 700 bytes and a leaves 500 - 400 = 100, so 100 is
    // the answer; the root has usage but no limit and does not count. ULLONG_MAX means that no
    // limit was found. Usage of 150 above a limit of 100 gives 0, where plain unsigned subtraction
    // would wrap to a huge number.
    const std::vector<Case> cases = {
        {"v2: the parent leaves less", "0::/a/b\n",
         {{"cgroup.controllers", "memory\n"}, {"a/b/memory.max", "1000\n"}, {"a/b/memory.current", "300\n"},
          {"a/memory.max", "500\n"}, {"a/memory.current", "400\n"}, {"memory.current", "99999\n"}},
         100},
        {"v2: no limit", "0::/a\n",
         {{"cgroup.controllers", "memory\n"}, {"a/memory.max", "max\n"}, {"a/memory.current", "5\n"}}, ULLONG_MAX},
        {"v2: usage above the limit", "0::/a\n",
         {{"cgroup.controllers", "memory\n"}, {"a/memory.max", "100\n"}, {"a/memory.current", "150\n"}}, 0},
        {"v1: the group's own limit", "4:memory:/x/y\n1:cpu:/\n",
         {{"memory/x/y/memory.limit_in_bytes", "2000\n"}, {"memory/x/y/memory.usage_in_bytes", "500\n"},
          {"memory/x/memory.limit_in_bytes", v1_none}, {"memory/memory.limit_in_bytes", v1_none}},
         1500},
        {"v1: a group path the container does not show", "4:memory:/outside/group\n",
         {{"memory/memory.limit_in_bytes", "800\n"}, {"memory/memory.usage_in_bytes", "100\n"}}, 700},
        {"v1 and v2 side by side", "4:memory:/g\n0::/g\n",
         {{"memory/g/memory.limit_in_bytes", "5000\n"}, {"memory/g/memory.usage_in_bytes", "0\n"},
          {"unified/g/memory.max", "50\n"}, {"unified/g/memory.current", "0\n"}},
         50},
        {"nothing to read", "0::/\n", {}, ULLONG_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = fs::temp_directory_path() / ("torva_cgroup_" + std::to_string(::getpid()));
        // The cases share one path, so files of an earlier case or run must be gone before the
        // next tree is built.
        fs::remove_all(root);
        fs::create_directories(root);
        for (const auto& [path, text] : c.files) {
            fs::create_directories((root / path).parent_path());
            // The unnamed stream is closed at the end of the statement, so the text is written out
            // before cgroup_room reads it.
            std::ofstream(root / path) << text;
        }
        EXPECT_EQ(cgroup_room(c.self, root.string()), c.room);
        fs::remove_all(root);
    }
}

// The machine's own figure is a positive number of bytes.
TEST(CgroupRoom, ObtainableBytesOfThisMachine) { EXPECT_GT(obtainable_bytes(), 0ULL); }

}  // namespace
}  // namespace torva
