// Moved to parallel/block_sums.h; this header forwards to it for code that
// still includes the old path.
#pragma once

#include "parallel/block_sums.h"
