// Uniform random numbers from the combined congruential generator AS 183,
// the start-up self-test, and standard normal deviates by a four-part mixture.
// randnum ends the run (GeneratorUnavailable) after a failed self-test.
#pragma once

#include <functional>

#include "numeric/status.h"

namespace torva {

struct Rng {
    double randok = 0.0;  // 1.0 once the self-test has passed
    int iseed[3] = {0, 0, 0};
};

// The largest value of each of the three parts of the state (its modulus less
// one). A seed outside 0 to this value can leave that part negative, and the
// uniforms then fall below 0.
constexpr int kSeedMax[3] = {30268, 30306, 30322};

// AS 183: advances (s1, s2, s3) and returns a uniform in [0, 1) of single precision.
double random(int& s1, int& s2, int& s3);

// Thrown by randnum after a failed self-test. The run ends with status 0 once
// the code that catches it has written Failure::generator_unavailable's lines.
struct GeneratorUnavailable {};

// The next uniform; after a failed self-test throws GeneratorUnavailable
// (writes nothing, draws nothing).
double randnum(Rng& rng);

// Moves the generator on by `draws` uniforms without forming them: the
// state afterwards is the one `draws` calls of randnum leave. False, with
// the state unchanged, before a passed self-test, for a negative count, and
// when a seed lies outside 0..kSeedMax (such a state follows no modular
// rule); the draws must then be made one by one.
bool skip_draws(Rng& rng, long long draws);

// Self-test from the seeds (10023, 324, 54367): 999 draws, none 0, none repeated.
// Sets randok; returns ok, or generator_failed (40; Failure::generator_self_test).
Status deterrandom(Rng& rng);

// The same self-test over another generator (tests give it a faulty one).
using UniformGenerator = std::function<double(int&, int&, int&)>;
Status deterrandom(Rng& rng, const UniformGenerator& generator);

// A standard normal deviate in z (a single-precision value); scratch receives
// intermediate values and carries nothing back.
void norm(Rng& rng, double& z, double& scratch);

// The same method over any source of uniforms (tests script the draws).
void norm(const std::function<double()>& uniform, double& z, double& scratch);

}  // namespace torva
