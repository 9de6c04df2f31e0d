#include <cstdio>

#include "driver/run.h"

int main() {
    torva::FreeReader console(stdin, "standard input");
    return torva::run_program(console);
}
