// A team of threads kept for the life of the process. run_team hands a job
// to the first team - 1 of them and runs it on the calling thread as well;
// a thread without work waits a bounded while (a few microseconds of
// spinning) and then sleeps until woken, so that it never holds a processor
// another thread needs. A job started while the team is busy (from within a
// job, or from another thread) is offered to the team's threads that are
// idle, so that threads whose share of a job is done help the calls still
// running (the last fits of a search, for one).
#pragma once

#include <functional>

namespace torva {

// Runs job(t) for t = 0..team-1, t = 0 on the calling thread, and returns
// once the calls under way have returned: a call that no thread has taken
// by the time job(0) returns is not made. When the team is busy (a job
// already running), calls 1..team-1 are offered to its idle threads only;
// when none is idle, or team <= 1, the calls run one after the other on the
// calling thread. A job therefore hands out its work to whichever calls ask
// for it, and job(0) returns only when all of it has been handed out; its
// results must not depend on which calls do the work. The first exception
// thrown by a call is thrown again here, after the calls under way ended.
// The calls inherit no thread limit from the thread that started them: a
// job that starts shared loops hands them its caller's Execution (team.h).
void run_team(int team, const std::function<void(int)>& job);

// True on a thread while it runs a call of a job with a team of two or more.
bool in_team();

}  // namespace torva
