/*
 * Works out how many more bytes the process can take, as the smaller of a system figure and a
 * cgroup figure. obtainable_bytes reads /proc/meminfo, then hands the text of /proc/self/cgroup to
 * cgroup_room, which finds the memory hierarchy of each line and lets room_up climb from the group
 * to the root. kNoLimit is the neutral value of the minimum, so a level whose limit cannot be read
 * leaves the result as it was. No state is kept between calls.
 */
#include "input/memory_limit.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace torva {
namespace {

constexpr unsigned long long kNoLimit = ULLONG_MAX;
// Limits at or above this stand for "no limit" (version 1 writes the largest
// page-aligned value, version 2 "max").
constexpr unsigned long long kUnlimited = 1ULL << 60;

bool is_dir(const std::string& path) {
    struct stat sb;
    return ::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// The number in `path`, kNoLimit for "max" or a missing file.
unsigned long long read_value(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    // An empty file fails the extraction just as a missing one does.
    if (!(in >> word) || word == "max") return kNoLimit;
    unsigned long long v = 0;
    for (char c : word) {
        // One character that is not a digit voids the whole word: "12k" gives kNoLimit, not 12.
        if (c < '0' || c > '9') return kNoLimit;
        v = v * 10 + static_cast<unsigned long long>(c - '0');
    }
    return v;
}

// Limit less usage in `dir`, kNoLimit without a limit.
unsigned long long room_in(const std::string& dir, const char* limit_file, const char* usage_file) {
    const unsigned long long limit = read_value(dir + "/" + limit_file);
    if (limit == kNoLimit || limit >= kUnlimited) return kNoLimit;
    const unsigned long long used = read_value(dir + "/" + usage_file);
    // With the usage unknown the whole limit is returned, an upper bound of the room.
    if (used == kNoLimit) return limit;
    // The comparison comes first because the subtraction is unsigned: limit 100 with 120 used
    // would wrap to a huge value, where 0 is meant.
    return used >= limit ? 0 : limit - used;
}

// The smallest room from `base` + `path` up to `base` itself. A group path
// that is not under `base` (a container that sees its own group as the root)
// is read at `base` alone.
unsigned long long room_up(const std::string& base, std::string path, const char* limit_file,
                           const char* usage_file) {
    if (!is_dir(base)) return kNoLimit;
    while (!path.empty() && path.back() == '/') path.pop_back();
    // A path of "/" has been stripped to nothing by now, so the loop below makes one pass, at
    // base.
    if (!is_dir(base + path)) path.clear();
    unsigned long long room = kNoLimit;
    for (;;) {
        room = std::min(room, room_in(base + path, limit_file, usage_file));
        if (path.empty()) break;
        // "/a/b" is read at /a/b, then /a, then base. A path without a slash is cut to nothing,
        // which ends the climb at the next pass.
        const std::size_t slash = path.rfind('/');
        path.resize(slash == std::string::npos ? 0 : slash);
    }
    return room;
}

}  // namespace

unsigned long long cgroup_room(const std::string& self_cgroup, const std::string& root) {
    unsigned long long room = kNoLimit;
    std::istringstream lines(self_cgroup);
    for (std::string line; std::getline(lines, line);) {
        // hierarchy-id:controllers:path
        const std::size_t a = line.find(':');
        // A missing first colon is carried over into b, so the one test below covers both colons.
        const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        // "4:memory:/x" has a = 1 and b = 8, which leaves the 6 characters "memory".
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            // Version 2: the unified hierarchy at the root, or beside version 1.
            struct stat sb;
            const bool pure = ::stat((root + "/cgroup.controllers").c_str(), &sb) == 0;
            const std::string base = !pure && is_dir(root + "/unified") ? root + "/unified" : root;
            room = std::min(room, room_up(base, path, "memory.max", "memory.current"));
            continue;
        }
        std::istringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');) {
            if (name == "memory") {
                room = std::min(room, room_up(root + "/memory", path, "memory.limit_in_bytes",
                                              "memory.usage_in_bytes"));
            }
        }
    }
    return room;
}

unsigned long long obtainable_bytes() {
    unsigned long long avail = 0, swap = 0;
    bool found = false;
    if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        char key[64];
        unsigned long long kb = 0;
        // Lines without "kB" still yield two conversions, so they do not end the loop.
        while (std::fscanf(f, "%63s %llu kB", key, &kb) == 2) {
            if (std::strcmp(key, "MemAvailable:") == 0) {
                avail = kb * 1024;
                found = true;
            }
            if (std::strcmp(key, "SwapFree:") == 0) swap = kb * 1024;
        }
        std::fclose(f);
    }
    unsigned long long system = avail + swap;
    // Without MemAvailable the total of RAM and swap replaces the sum above, a looser bound than
    // what is free.
    if (!found) {
        struct sysinfo info {};
        system = ::sysinfo(&info) != 0
                     ? 0
                     : (static_cast<unsigned long long>(info.totalram) + info.totalswap) * info.mem_unit;
    }
    std::ifstream self("/proc/self/cgroup");
    std::stringstream text;
    text << self.rdbuf();
    const unsigned long long group = cgroup_room(text.str(), "/sys/fs/cgroup");
    // Here a group with no room gives 1, because a result of 0 tells the caller that nothing could
    // be read.
    if (system == 0) return group == kNoLimit ? 0 : std::max(group, 1ULL);
    return std::min(system, group);
}

}  // namespace torva
