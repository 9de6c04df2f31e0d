// Moved to parallel/team.h; this header forwards to it for code that
// still includes the old path.
#pragma once

#include "parallel/team.h"
