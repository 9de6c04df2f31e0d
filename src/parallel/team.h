// How many threads a fit's loops over the observations use. The count never
// changes a result (every sum is taken in fixed blocks, see block_sums.h);
// it only decides where parallel work pays.
#pragma once

#include <string>

namespace torva {

// Multiply-adds of one E-step (n g (p(p+1)/2 + p)) that each thread must
// have before a fit is shared among threads; below it the cost of starting,
// scheduling and joining the threads at every step outweighs the work (see
// docs/speed.md for how it was measured).
constexpr double kWorkPerThread = 1.5e5;

// Within a team's job a thread that joins a fit is already awake and
// otherwise idle, so a fit there is shared at kNestedShare times less work
// per thread.
constexpr double kNestedShare = 8.0;

// What one call may use of the machine, handed down with it to every loop
// that shares work: threads above 0 is the call's limit, 0 leaves the limit
// to the process (OMP_NUM_THREADS, else every processor it may use).
struct Execution {
    int threads = 0;
};

// Processors a call may use: the smallest of its limit (ex.threads, or
// when 0 omp_get_max_threads(), i.e. OMP_NUM_THREADS), the processors of
// the process's affinity mask (sched_getaffinity) and its cgroup's CPU
// quota (cpu.max, or cpu.cfs_quota_us / cpu.cfs_period_us), rounded up; at
// least 1. The affinity and quota are read once per process.
int usable_processors(const Execution& ex);

// The smallest CPU quota, as processors (0: none), of the cgroup named for
// the process in `cgroup_file` (the layout of /proc/self/cgroup) and of its
// ancestors, under `root_dir` (/sys/fs/cgroup): cpu.max under version 2,
// cpu.cfs_quota_us / cpu.cfs_period_us in the cpu controller's tree under
// version 1.
double cgroup_quota(const std::string& cgroup_file, const std::string& root_dir);

// Threads for the loops of a fit of n observations, g components and p
// variables: 1 within a parallel region and when the work per thread would
// fall below kWorkPerThread, else as many as the work allows, at most
// usable_processors(ex) and the number of blocks. Within a team's job (fits
// side by side) the work per thread is kWorkPerThread / kNestedShare: the
// fit's loops there take in only the team's threads that are idle (see
// run_team), none while every thread has a fit of its own.
int fit_threads(int n, int g, int p, const Execution& ex);

// The same for a loop over n observations of `work` multiply-adds in all
// (the k-means passes).
int work_threads(double work, int n, const Execution& ex);

// Threads an outer loop over `tasks` independent fits may use: 1 inside a
// parallel region or a team's job, else at most usable_processors(ex) and tasks.
int task_threads(int tasks, const Execution& ex);

// Replaces kWorkPerThread (benchmarks and tests measure and exercise the
// shared loops at sizes below it); a negative value restores it.
void set_work_per_thread(double work);

}  // namespace torva
