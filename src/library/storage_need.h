// The library's storage check: a call's figure (fit_storage) against what
// the process can still take, before any of it is made.
#pragma once

#include "torva/torva.h"

namespace torva {

// Throws StorageRefused (need, room and the parts of need in its line) when
// need.total() exceeds obtainable_memory(); no check when that is 0.
void check_storage(const StorageNeed& need);

}  // namespace torva
