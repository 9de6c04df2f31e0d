#include "analyses/information_criterion.h"

namespace torva {

long long free_parameters(int, int, int) { return 0; }
double bic(long long, int, double) { return 0.0; }
double calcbic(State&, int, int, std::vector<std::vector<double>>&) { return 0.0; }

}  // namespace torva
