#include "factor/factor_step.h"

namespace torva {

void FactorWork::size(int p, int q) {
    pq1.assign(static_cast<std::size_t>(p) * q, 0.0);
    pq2.assign(static_cast<std::size_t>(p) * q, 0.0);
    pvec.assign(static_cast<std::size_t>(p), 0.0);
    qq1.assign(packed_size(q), 0.0);
    qq2.assign(packed_size(q), 0.0);
    qq3.assign(packed_size(q), 0.0);
    qwork.assign(2 * static_cast<std::size_t>(q), 0.0);
}

void fsamsp(State&, int, std::span<double>, std::span<double>, std::span<double>, std::span<double>, std::span<double>, const Faopts&, int& ier, FactorWork&) { ier = 0; }
void fsamspeqcov(State&, int, std::span<double>, std::span<double>, std::span<double>, std::span<double>, std::span<double>, const Faopts&, int& ier, FactorWork&) { ier = 0; }

}  // namespace torva
