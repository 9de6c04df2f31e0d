// How much memory a run can still take: what the system has left (memory
// available and free swap) and, when the process runs in a memory cgroup
// (version 2 or 1), what the limits of its group and of the groups above it
// leave. Storage checks compare a request with this before the request is
// made, so that a request beyond it gives the storage message instead of the
// process being ended when its pages are first touched.
#pragma once

#include <string>

namespace torva {

// The smaller of the system's and the cgroups' room, in bytes; 0 when
// nothing can be read (no check is then made).
unsigned long long obtainable_bytes();

// The room below the memory limits of the cgroups named in `self_cgroup`
// (the text of /proc/self/cgroup) and of every group above them, read under
// `root` (normally /sys/fs/cgroup): limit less usage at each level, the
// smallest of them; ULLONG_MAX when no limit applies or none can be read.
unsigned long long cgroup_room(const std::string& self_cgroup, const std::string& root);

}  // namespace torva
