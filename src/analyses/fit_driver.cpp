#include "analyses/fit_driver.h"

namespace torva {

void main(State&, int, int, const std::array<int, 2>&, const std::array<double, 2>&, int, double, int, int, const Faopts&, double, std::vector<double>&, int) {}
void write_model_block(const State&, int, const std::vector<double>&, const std::vector<double>&) {}

}  // namespace torva
