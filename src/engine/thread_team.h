// Moved to parallel/thread_team.h; this header forwards to it for code that
// still includes the old path.
#pragma once

#include "parallel/thread_team.h"
