#include "input/data_reader.h"

namespace torva {

int readx(State&, double, FreeReader&) { return 0; }
void kstand(const State&, std::vector<double>&, std::vector<double>&, int& status) { status = 0; }
int standardise(State&, std::span<const double>, std::span<const double>) { return -1; }

}  // namespace torva
