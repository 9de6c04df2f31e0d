// Adapting the process to the limits it runs under.
#pragma once

namespace torva::cli {

// Under an address-space limit (ulimit -v, RLIMIT_AS) every thread's own
// malloc arena reserves 64 MB of it and every thread's stack 8 MB, so a run
// on many threads runs out of address space with memory to spare: the
// threads then share fewer arenas (one per 256 MB of the limit, at least
// one) and new threads get smaller stacks (a 128th of the limit, between 1
// and 8 MB; the engine needs far less). Nothing without a limit.
void fit_to_address_limit();

}  // namespace torva::cli
