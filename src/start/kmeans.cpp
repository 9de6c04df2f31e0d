#include "start/kmeans.h"

namespace torva {

void kmeans(State&, int, std::span<double>, std::span<double>, std::span<double>, std::span<double>, std::span<const double>, std::span<const double>, int& ier) { ier = 1; }
void kseed(State&, int, std::span<double>, std::span<const double>, std::span<const double>) {}
int winner(int, int, const double*, std::span<const double>) { return 0; }
void init(int, const double*, std::span<double>, int, std::span<int>) {}
double rule(int, int, std::span<const double>, std::span<const double>) { return 0.0; }
void calc_para(State&, int, std::span<double>, std::span<const double>, std::span<double>, std::span<double>, std::span<const double>, std::span<const double>, int&) {}

}  // namespace torva
