#include "numeric/random.h"

namespace torva {

double random(int& s1, int& s2, int& s3) { (void)s1; (void)s2; (void)s3; return 0.0; }
double randnum(Rng& rng) { return random(rng.iseed[0], rng.iseed[1], rng.iseed[2]); }
void deterrandom(Rng& rng, int& ier) { rng.randok = 1.0; ier = 0; }
void norm(Rng& rng, double& z, double& scratch) { (void)rng; z = 0.0; scratch = 0.0; }

}  // namespace torva
