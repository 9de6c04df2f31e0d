// E-step: posterior probabilities tau (n x g, tau[j * g + i]) and the
// log-likelihood of the current parameters, densities combined on the log
// scale. ier is not reset: 2 a determinant evaluates to zero (nothing done),
// -53 a t degree of freedom capped at 300, -111 an observation with zero
// density under every component. xmahal (n x g) is filled for t components.
#pragma once

#include <span>
#include <vector>

#include "engine/model_state.h"

namespace torva {

// Work storage of one E-step: the g log densities and the p deviations from
// a mean of a small block of observations, g per-component constants and
// the g log proportions.
// The EM driver sizes it once per fit; the overloads without it allocate one
// per call.
struct EstepWork {
    std::vector<double> w;   // block x g
    std::vector<double> d;   // p x block
    std::vector<double> c;   // g
    std::vector<double> lt;  // g
    void size(int g, int p);
};

void estep(State& s, int g, std::span<const double> xvinv, std::span<const double> xlogdet,
           std::span<double> tau, std::span<double> xmahal, double& loglik, int& ier);
void estep_normal(State& s, int g, std::span<const double> xvinv,
                  std::span<const double> xlogdet, std::span<double> tau, double& loglik,
                  int& ier);
void estep_t_dist(State& s, int g, std::span<const double> xvinv,
                  std::span<const double> xlogdet, std::span<double> tau,
                  std::span<double> xmahal, double& loglik, int& ier);

// The same with caller-owned work storage (sized for at least g and p).
void estep(State& s, int g, std::span<const double> xvinv, std::span<const double> xlogdet,
           std::span<double> tau, std::span<double> xmahal, double& loglik, int& ier,
           EstepWork& work);
void estep_normal(State& s, int g, std::span<const double> xvinv,
                  std::span<const double> xlogdet, std::span<double> tau, double& loglik,
                  int& ier, EstepWork& work);
void estep_t_dist(State& s, int g, std::span<const double> xvinv,
                  std::span<const double> xlogdet, std::span<double> tau,
                  std::span<double> xmahal, double& loglik, int& ier, EstepWork& work);

// log Gamma(x) for x > 0 by the six-term series with single-precision coefficients.
double gammln(double x);

}  // namespace torva
