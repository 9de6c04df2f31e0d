/*
 * Produces uniforms from three small congruential generators whose scaled states are added, and
 * turns them into normal deviates. All state lives in the caller's Rng, and randnum refuses to
 * draw until deterrandom has set randok, so the self-test has to come first. The self-test also
 * seeds the generator, and a run's draws continue from where it stopped. Both forms of norm share
 * norm_with and differ only in where the uniforms come from.
 */
#include "numeric/random.h"

#include <cmath>
#include <cstdlib>


namespace torva {
namespace {

// Rounding after each step keeps the intermediate values in single precision although the
// arithmetic is done in double; dropping a call can change the deviates.
inline double single(double v) { return static_cast<double>(static_cast<float>(v)); }

// Density of the rejection part of the normal mixture, on (-3, 3).
double rejection_density(double x) {
    const double ax = std::fabs(x);
    const double e = 17.49731196 * std::exp(-0.5 * x * x);
    if (ax < 1.0) return e - 4.73570326 * (3.0 - x * x) - 2.15787544 * (1.5 - ax);
    if (ax < 1.5) return e - 2.36785163 * ((3.0 - ax) * (3.0 - ax)) - 2.15787544 * (1.5 - ax);
    if (ax < 3.0) return e - 2.36785163 * ((3.0 - ax) * (3.0 - ax));
    return 0.0;
}

template <class Uniform>
void norm_with(Uniform&& uniform, double& z, double& scratch) {
    // The first uniform only picks the part of the mixture; the parts have probabilities 0.8638,
    // 0.1107, about 0.0228 and about 0.0027.
    const double u0 = uniform();
    scratch = u0;
    if (u0 <= 0.8638) {
        double a = single(uniform());
        a = single(a + uniform());
        a = single(a + uniform());
        scratch = a;
        // The sum of three uniforms is centred on 1.5 and stretched to -3 to 3: a sum of 2.0 gives
        // z = 1.0.
        z = single(2.0 * (a - 1.5));
    } else if (u0 <= 0.9745) {
        double a = single(uniform());
        a = single(a + uniform());
        scratch = a;
        z = single(1.5 * (a - 1.0));
    } else if (u0 <= 0.9973002039) {
        // Throws points into a box 6 wide and 0.358 high and keeps the first one under the
        // density, so the number of uniforms used varies.
        for (;;) {
            const double x = single(6.0 * uniform() - 3.0);
            const double y = single(0.358 * uniform());
            const double h = single(rejection_density(x));
            scratch = y;
            if (y < h) {
                z = x;
                return;
            }
        }
    } else {
        for (;;) {
            double e1 = single(uniform());
            double e2 = single(uniform());
            e1 = single(2.0 * e1 - 1.0);
            e2 = single(2.0 * e2 - 1.0);
            const double s = single(e1 * e1 + e2 * e2);
            scratch = s;
            // s = 0 (both at the centre) has no tail point; draw again.
            if (s > 1.0 || s == 0.0) continue;
            const double lns = static_cast<double>(std::log(static_cast<float>(s)));
            const double a = single(std::sqrt(9.0 - 2.0 * lns / s));
            const double x = single(a * e1);
            const double y = single(a * e2);
            // Only a value beyond 3 in size leaves this loop; x is tried before y, and a pair with
            // neither is dropped.
            if (std::fabs(x) > 3.0) {
                z = x;
                return;
            }
            if (std::fabs(y) > 3.0) {
                z = y;
                return;
            }
        }
    }
}

}  // namespace

double random(int& s1, int& s2, int& s3) {
    // Forms 171 * s1 mod 30269 without the large product, using 30269 = 171 * 177 + 2. For s1 =
    // 177 this gives -2, which the correction below turns into 30267.
    s1 = 171 * (s1 % 177) - 2 * (s1 / 177);
    s2 = 172 * (s2 % 176) - 35 * (s2 / 176);
    s3 = 170 * (s3 % 178) - 63 * (s3 / 178);
    if (s1 < 0) s1 += 30269;
    if (s2 < 0) s2 += 30307;
    if (s3 < 0) s3 += 30323;
    const double sum = static_cast<double>(s1) / 30269.0 + static_cast<double>(s2) / 30307.0 +
                       static_cast<double>(s3) / 30323.0;
    // The sum is rounded before its whole part is removed, so a sum just under a whole number may
    // round up to it and return 0.0, never 1.0.
    const float v = static_cast<float>(sum);
    const float frac = v - std::trunc(v);
    return static_cast<double>(frac);
}

double randnum(Rng& rng) {
    if (rng.randok == 1.0) return random(rng.iseed[0], rng.iseed[1], rng.iseed[2]);
    throw GeneratorUnavailable{};
}

bool skip_draws(Rng& rng, long long draws) {
    if (rng.randok != 1.0 || draws < 0) return false;
    for (int k = 0; k < 3; ++k)
        if (rng.iseed[k] < 0 || rng.iseed[k] > kSeedMax[k]) return false;
    // Each part is s -> a s mod m (random forms the product exactly for
    // 0 <= s < m), so `draws` steps multiply by a^draws mod m.
    constexpr long long kMult[3] = {171, 172, 170};
    for (int k = 0; k < 3; ++k) {
        const long long m = kSeedMax[k] + 1;
        long long factor = 1, power = kMult[k];
        // Builds the power by repeated squaring: 5 draws, binary 101, multiply in a and a^4. Both
        // factors stay below m, so the products fit easily.
        for (long long e = draws; e > 0; e >>= 1) {
            if (e & 1) factor = factor * power % m;
            power = power * power % m;
        }
        rng.iseed[k] = static_cast<int>(factor * rng.iseed[k] % m);
    }
    return true;
}

Status deterrandom(Rng& rng) { return deterrandom(rng, random); }

Status deterrandom(Rng& rng, const UniformGenerator& generator) {
    double table[1000] = {};
    // This entry counts as a value already seen, so a draw equal to it fails the test too.
    table[0] = 0.4355430006980896;
    rng.iseed[0] = 10023;
    rng.iseed[1] = 324;
    // This seed lies above kSeedMax[2], but the first call of random brings it to 24198, so
    // skip_draws accepts the state after a passed test.
    rng.iseed[2] = 54367;
    bool ok = true;
    for (int k = 1; k < 1000 && ok; ++k) {
        const double v = generator(rng.iseed[0], rng.iseed[1], rng.iseed[2]);
        if (v == 0.0) ok = false;
        for (int m = 0; m < k && ok; ++m)
            if (table[m] == v) ok = false;
        table[k] = v;
    }
    if (ok) {
        rng.randok = 1.0;
        return Status::ok;
    }
    rng.randok = 0.0;
    return Status::generator_failed;
}

void norm(Rng& rng, double& z, double& scratch) {
    norm_with([&rng] { return randnum(rng); }, z, scratch);
}

void norm(const std::function<double()>& uniform, double& z, double& scratch) {
    norm_with(uniform, z, scratch);
}

}  // namespace torva
