// Thrown where the run must end by the program's own decision (a storage
// failure, random numbers asked for after a failed generator self-test, an
// answer or input the run cannot go on with). The driver flushes every unit
// and exits with `status`; the messages have been written before the throw.
#pragma once

namespace torva {

struct ProgramStop {
    int status;
};

}  // namespace torva
