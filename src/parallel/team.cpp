/*
 * Decides how many threads a piece of work gets. The processors the system grants (affinity mask
 * and cgroup quota) are found once and cap the caller's wish; work_threads then lowers the count
 * by the amount of work and the number of sum blocks, task_threads by the number of tasks. Work
 * already inside an OpenMP parallel region gets one thread. The only adjustable shared state is
 * the atomic work threshold.
 */
#include "parallel/team.h"

#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "parallel/block_sums.h"
#include "parallel/thread_team.h"

namespace torva {
namespace {

// A negative value selects kWorkPerThread; 0 switches the limit by work off.
std::atomic<double> g_work_per_thread{-1.0};

// The quota of one cgroup directory as processors (0: none set there).
double quota_in(const std::string& dir) {
    {
        std::ifstream in(dir + "/cpu.max");
        std::string quota;
        double period = 0.0;
        if (in >> quota >> period) {
            if (quota == "max" || period <= 0.0) return 0.0;
            // A file reading "150000 100000" gives 1.5 processors.
            return std::stod(quota) / period;
        }
    }
    std::ifstream q(dir + "/cpu.cfs_quota_us"), p(dir + "/cpu.cfs_period_us");
    double quota = 0.0, period = 0.0;
    if (q >> quota && p >> period && quota > 0.0 && period > 0.0) return quota / period;
    return 0.0;
}

}  // namespace

double cgroup_quota(const std::string& cgroup_file, const std::string& root_dir) {
    std::ifstream in(cgroup_file);
    std::string line;
    double best = 0.0;
    auto take = [&](double q) {
        // Keeps the smallest quota, as a limit on any parent group binds its children; 0 means no
        // limit and must not win.
        if (q > 0.0 && (best == 0.0 || q < best)) best = q;
    };
    while (std::getline(in, line)) {
        // "0::/path" (version 2) or "N:cpu,cpuacct:/path" (version 1).
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        std::string root;
        if (controllers.empty()) {
            root = root_dir;
        } else {
            std::stringstream list(controllers);
            std::string c;
            // Whole names are compared, so "cpuset" or "cpuacct" alone does not count.
            bool cpu = false;
            while (std::getline(list, c, ',')) cpu = cpu || c == "cpu";
            if (!cpu) continue;
            root = root_dir + "/" + controllers;
        }
        // Climbs to the root, which is read as well: "/a/b", then "/a", then "/".
        for (;;) {
            take(quota_in(root + path));
            if (path.empty() || path == "/") break;
            const std::size_t cut = path.rfind('/');
            path = cut == 0 || cut == std::string::npos ? "/" : path.substr(0, cut);
        }
    }
    return best;
}

namespace {

int system_processors() {
    int cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus <= 0) cpus = std::max(1, omp_get_num_procs());
    const double quota = cgroup_quota("/proc/self/cgroup", "/sys/fs/cgroup");
    // A fractional quota is rounded up, so 1.5 allows two threads.
    if (quota > 0.0) cpus = std::min(cpus, std::max(1, static_cast<int>(std::ceil(quota))));
    return cpus;
}

double work_per_thread() {
    const double w = g_work_per_thread.load(std::memory_order_relaxed);
    return w < 0.0 ? kWorkPerThread : w;
}

}  // namespace

int usable_processors(const Execution& ex) {
    // Computed on the first call and kept, so a quota or affinity changed later goes unnoticed.
    static const int system = system_processors();
    return std::max(1, std::min(ex.threads > 0 ? ex.threads : omp_get_max_threads(), system));
}

int fit_threads(int n, int g, int p, const Execution& ex) {
    // Per observation and component the work is p(p+1)/2 + p, which is 9 for p = 3. The cast comes
    // first so that n * g cannot overflow an int.
    return work_threads(static_cast<double>(n) * g * (static_cast<double>(p) * (p + 1) / 2.0 + p), n, ex);
}

int work_threads(double work, int n, const Execution& ex) {
    if (omp_in_parallel()) return 1;
    const double per = work_per_thread() / (in_team() ? kNestedShare : 1.0);
    const double by_work = per > 0.0 ? std::floor(work / per) : 1e9;
    // More threads than blocks would leave some idle: 1000 observations make 4 blocks, so at most
    // 4 threads.
    const int cap = std::min(usable_processors(ex), std::max(1, sum_blocks(n)));
    // The minimum is taken in double, so a huge by_work is cut to cap before the cast to int; work
    // below one share still gets one thread.
    return std::max(1, static_cast<int>(std::min<double>(cap, by_work)));
}

int task_threads(int tasks, const Execution& ex) {
    if (in_team() || omp_in_parallel()) return 1;
    return std::max(1, std::min(usable_processors(ex), tasks));
}

void set_work_per_thread(double work) { g_work_per_thread.store(work, std::memory_order_relaxed); }

}  // namespace torva
