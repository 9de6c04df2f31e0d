// The checks of the library's calls beside the rulebook (rules.cpp): the
// counts of free parameters and criteria, the labels of factor scores, the
// storage of score, sample, factor scores and covariance matrices, and the
// loadings of many factors.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "torva/torva.h"

namespace torva {

// Storage that cannot be had, with a message (what() names the call and the
// bytes); a std::bad_alloc, so callers that catch that see it as before.
class StorageError : public std::bad_alloc {
public:
    explicit StorageError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Throws StorageError when `bytes` (in all, counted as a long double so that
// no count overflows) are beyond what the system or the cgroup has left, or
// beyond what an address can hold.
void check_call_storage(const char* call, long double bytes);

// RequestError unless g, p, q are at least 1 and the free parameters of m
// fit a long long.
void check_parameter_count(const Mixture& m);

// RequestError unless n is at least 1 and matches the fit's posteriors.
void check_criteria_request(const FitOutcome& fit, int n);

// RequestError unless the labels are n components in 0..g-1.
void check_labels(const std::vector<int>& labels, int n, int g);

// Loadings for Sigma = B B' + D with no more factors than variables: when
// q > p, per component the p x p lower-triangular L with L L' = B B' (from
// a QR decomposition of B', O(q p^2)), and q_used = p; else m.loadings and
// q_used = q.
std::vector<double> loadings_for_sigma(const Mixture& m, int& q_used);

}  // namespace torva
