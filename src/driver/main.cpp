#include <cstdio>

#include "driver/run.h"
#include "textio/units.h"

int main() {
    // An interrupted run keeps every whole line written so far.
    torva::units::install_interrupt_handlers();
    torva::FreeReader console(stdin, "standard input");
    return torva::run_program(console);
}
