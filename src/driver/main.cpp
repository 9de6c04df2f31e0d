#include <cstdio>

#include "cli/commands.h"
#include "cli/process_limits.h"
#include "driver/run.h"
#include "textio/units.h"

// `torva` alone runs the dialogue; `torva fit|bootstrap|score ...` runs a
// command of the command line without questions.
int main(int argc, char** argv) {
    if (argc > 1) return torva::cli::main(argc, argv);
    torva::cli::fit_to_address_limit();
    // An interrupted run keeps every whole line written so far.
    torva::units::install_interrupt_handlers();
    torva::FreeReader console(stdin, "standard input");
    return torva::run_program(console);
}
