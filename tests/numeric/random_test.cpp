/*
 * Pins the three-part uniform generator, its self-test and the normal draws built on them to exact
 * values. random advances three seed parts in place; randnum draws the same way from the parts
 * held in an Rng, but throws while randok is 0.0. deterrandom runs the self-test and sets randok
 * to 1.0 or 0.0, so a test that draws through an Rng first runs it or sets randok by hand. norm
 * takes its uniforms from an Rng or from a callable, which lets a scripted list steer it into a
 * chosen part.
 */
#include "report/fit_lines.h"
#include "numeric/random.h"
#include "numeric/status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/unit_capture.h"
#include "textio/program_stop.h"

namespace torva {
namespace {

// The round trip through float changes a value that single precision cannot hold, so only results
// already rounded to single pass; a NaN gives false.
bool is_single(double v) { return static_cast<double>(static_cast<float>(v)) == v; }

TEST(Random, As183FromTheSelfTestSeeds) {
    int s1 = 10023, s2 = 324, s3 = 54367;
    // s = (18869, 25421, 24198): 18869/30269 + 25421/30307 + 24198/30323 rounded to single.
    EXPECT_EQ(random(s1, s2, s3), 0.26016831398010254);
    // Each part is multiplied and then reduced by its own modulus: 10023 * 171 = 1713933, less 56
    // * 30269, leaves 18869. The parts are passed by reference, so the draws below go on from
    // here.
    EXPECT_EQ(s1, 18869);
    EXPECT_EQ(s2, 25421);
    EXPECT_EQ(s3, 24198);
    EXPECT_EQ(random(s1, s2, s3), 0.52955162525177);
    EXPECT_EQ(random(s1, s2, s3), 0.162650465965271);
    for (int k = 0; k < 10000; ++k) {
        const double u = random(s1, s2, s3);
        ASSERT_TRUE(u >= 0.0 && u < 1.0 && is_single(u)) << u;
    }
}

TEST(Random, AZeroSeedPartStaysZero) {
    int s1 = 0, s2 = 324, s3 = 54367;
    int t2 = 324, t3 = 54367;
    for (int k = 0; k < 500; ++k) {
        const double u = random(s1, s2, s3);
        ASSERT_EQ(s1, 0);
        // the same draw with the zero part left out of the sum altogether
        int dummy = 0;
        random(dummy, t2, t3);
        // The sum is rounded to single before its whole part is removed; taking the fraction in
        // double first could change the last bits.
        const float v = static_cast<float>(static_cast<double>(t2) / 30307.0 +
                                           static_cast<double>(t3) / 30323.0);
        ASSERT_EQ(u, static_cast<double>(v - std::trunc(v)));
    }
    int a = 5, b = 0, c = 0;
    for (int k = 0; k < 100; ++k) random(a, b, c);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(c, 0);
}

// Skipping draws leaves the state the draws one by one leave, for every
// part of the state at its edges; it refuses (state unchanged) a state it
// cannot follow by the modular rule, before the self-test, and a negative count.
TEST(Random, SkippingDrawsMatchesDrawingThem) {
    // The seeds include the largest value of each part (30268, 30306 and 30322, one below each
    // modulus) and a part stuck at zero.
    struct Case {
        int seeds[3];
        long long draws;
    } cases[] = {{{1, 2, 3}, 0},         {{1, 2, 3}, 1},
                 {{18869, 25421, 24198}, 12345},
                 {{30268, 30306, 30322}, 7},
                 {{0, 30306, 1}, 40000}, {{29000, 17, 30000}, 100003}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.draws);
        Rng drawn{1.0, {c.seeds[0], c.seeds[1], c.seeds[2]}};
        Rng skipped = drawn;
        for (long long k = 0; k < c.draws; ++k) randnum(drawn);
        ASSERT_TRUE(skip_draws(skipped, c.draws));
        EXPECT_EQ(skipped.iseed[0], drawn.iseed[0]);
        EXPECT_EQ(skipped.iseed[1], drawn.iseed[1]);
        EXPECT_EQ(skipped.iseed[2], drawn.iseed[2]);
    }
    // In order: a third part of 54367, beyond its modulus 30323; a negative part; randok at 0.0; a
    // negative count.
    struct Refused {
        Rng rng;
        long long draws;
    } refused[] = {{{1.0, {10023, 324, 54367}}, 5}, {{1.0, {-1, 2, 3}}, 5},
                   {{0.0, {1, 2, 3}}, 5}, {{1.0, {1, 2, 3}}, -1}};
    for (Refused r : refused) {
        const Rng before = r.rng;
        EXPECT_FALSE(skip_draws(r.rng, r.draws));
        EXPECT_EQ(r.rng.iseed[0], before.iseed[0]);
        EXPECT_EQ(r.rng.iseed[1], before.iseed[1]);
        EXPECT_EQ(r.rng.iseed[2], before.iseed[2]);
    }
}

TEST(SelfTest, PassesFromTheFixedSeedsAndLeavesTheStateAfter999Draws) {
    testing::UnitCapture cap;
    Rng rng;
    // The self-test starts from its own seeds, not from this one: 999 draws from 10023 end at
    // 5641, while from 1 they would end at 25190.
    rng.iseed[0] = 1;
    EXPECT_EQ(deterrandom(rng), Status::ok);
    EXPECT_EQ(rng.randok, 1.0);
    EXPECT_EQ(rng.iseed[0], 5641);
    EXPECT_EQ(rng.iseed[1], 24008);
    EXPECT_EQ(rng.iseed[2], 12739);
    EXPECT_EQ(cap.text(kConsole), "");
}

const char* const kSelfTestFailure =
    " PROBLEM: The random number generator\n"
    "   does not seem to produce random numbers.\n"
    "   Applied statistics random number generator failed\n"
    "   to produce suitable random numbers as well. Modify\n"
    "   the file nmmrand to make this program\n"
    "   compatible with your inbuilt random number\n"
    "   generator or alternatively use another random\n"
    "   number generator.\n"
    "\n"
    "  At present GALVERT will still function but you will\n"
    "  be unable to use features that incorporate random\n"
    "  numbers\n";

// A zero, a repeat of an earlier draw or a match with the preset entry fails the test: a constant
// 0.25 is caught at draw 2, and 0.003 at draw 999 repeats draw 3.
TEST(SelfTest, AFaultyGeneratorFailsWithStatus40AndTheMessage) {
    struct Case {
        const char* name;
        UniformGenerator gen;
        int draws;  // draws made before the failure is seen
    };
    // The generators count their calls here and two of them choose their value by it, so it must
    // go back to zero before each case.
    int calls = 0;
    const Case cases[] = {
        {"constant", [&](int&, int&, int&) { ++calls; return 0.25; }, 2},
        {"repeats the preset first entry",
         [&](int&, int&, int&) { ++calls; return 0.4355430006980896; }, 1},
        {"zero at the fifth draw",
         [&](int&, int&, int&) { ++calls; return calls == 5 ? 0.0 : 0.001 * calls; }, 5},
        {"repeat of an early value at the last draw",
         [&](int&, int&, int&) { ++calls; return calls == 999 ? 0.003 : 0.001 * calls; }, 999},
    };
    for (const Case& c : cases) {
        testing::UnitCapture cap;
        calls = 0;
        Rng rng;
        // Starts as passed, so that the 0.0 found afterwards must come from the failed self-test.
        rng.randok = 1.0;
        const int ier = static_cast<int>(deterrandom(rng, c.gen));
        EXPECT_EQ(ier, 40) << c.name;
        EXPECT_EQ(rng.randok, 0.0) << c.name;
        EXPECT_EQ(calls, c.draws) << c.name;
        EXPECT_EQ(cap.text(kConsole), "") << c.name;  // the self-test writes nothing itself
        write_failure({Failure::generator_self_test, ier});
        EXPECT_EQ(cap.text(kConsole), kSelfTestFailure) << c.name;
    }
}

TEST(Randnum, AfterAFailedSelfTestStopsTheProgram) {
    testing::UnitCapture cap;
    Rng rng;  // randok 0.0
    rng.iseed[0] = 1;
    rng.iseed[1] = 2;
    rng.iseed[2] = 3;
    EXPECT_THROW(randnum(rng), GeneratorUnavailable);
    EXPECT_EQ(cap.text(kConsole), "");  // the caller writes the message
    write_failure({Failure::generator_unavailable});
    EXPECT_EQ(cap.text(kConsole),
              " ERROR: As previously described due to random number\n"
              "        generator problems features utilising\n"
              "        random numbers are unavailable\n");
    EXPECT_EQ(rng.iseed[0], 1);  // nothing drawn

    double z = 0, scratch = 0;
    EXPECT_THROW(norm(rng, z, scratch), GeneratorUnavailable);

    // The refused calls left the seeds at 1, 2 and 3, so once randok is raised by hand the first
    // draw equals that of random from the same parts.
    rng.randok = 1.0;
    int s1 = 1, s2 = 2, s3 = 3;
    EXPECT_EQ(randnum(rng), random(s1, s2, s3));
}

// norm over a scripted list of uniforms; also reports how many were used.
struct Scripted {
    std::vector<double> u;
    std::size_t next = 0;
    // at() throws if norm asks for more uniforms than are listed; the tests compare next with the
    // list's size to catch it using fewer.
    double operator()() { return u.at(next++); }
};

TEST(Norm, EachPartOfTheMixtureFromScriptedUniforms) {
    struct Case {
        const char* part;
        std::vector<double> u;
        double z;
    };
    const Case cases[] = {
        {"sum of three", {0.5, 0.125, 0.5, 0.25}, -1.25},
        {"sum of three at its threshold", {0.8638, 0.5, 0.5, 0.5}, 0.0},
        {"sum of two", {0.9, 0.75, 0.5}, 0.375},
        {"sum of two at its threshold", {0.9745, 0.75, 0.5}, 0.375},
        // x = 0 is rejected (y = 0.3222 above h(0) = 0.0534), x = 1.5 accepted
        {"rejection", {0.98, 0.5, 0.9, 0.75, 0.5}, 1.5},
    };
    for (const Case& c : cases) {
        Scripted s{c.u};
        double z = 99, scratch = 0;
        // std::ref keeps the count in s itself, where the check below reads it.
        norm(std::ref(s), z, scratch);
        EXPECT_EQ(z, c.z) << c.part;
        EXPECT_EQ(s.next, c.u.size()) << c.part;
    }
}

TEST(Norm, TailDrawsAgainUntilAValueBeyondThree) {
    // (0, 0): s = 2 > 1; (0.5, 0.5): s = 0; (0, 0.5): x = -3 exactly, not beyond;
    // (0.55, 0.5): e1 = 0.1, s = 0.01, x = 3.0496...
    const float e = 0.55f;
    struct Case {
        std::vector<double> u;
        double sign;
    };
    // The first list holds the uniform that picks the tail, three refused pairs and one accepted
    // pair, nine values in all.
    const Case cases[] = {
        {{0.999, 0.0, 0.0, 0.5, 0.5, 0.0, 0.5, e, 0.5}, 1.0},
        {{0.9973002040, 0.5, e}, 1.0},  // the value comes from e2
        {{0.9999, 1.0 - e, 0.5}, -1.0},
    };
    for (const Case& c : cases) {
        Scripted s{c.u};
        double z = 0, scratch = 0;
        norm(std::ref(s), z, scratch);
        EXPECT_NEAR(z, c.sign * 3.0496456, 2e-6);
        EXPECT_TRUE(is_single(z));
        EXPECT_EQ(s.next, c.u.size());
    }
}

TEST(Norm, PartsKeepToTheirSideOfThree) {
    testing::UnitCapture cap;
    Rng rng;
    // Must come before the loop: it raises randok, without which randnum throws, and it fixes the
    // seeds, so each run sees the same draws.
    ASSERT_EQ(deterrandom(rng), Status::ok);
    int tails = 0, rejections = 0;
    double sum = 0, sumsq = 0;
    const int n = 300000;
    for (int k = 0; k < n; ++k) {
        double first = -1;
        auto uniform = [&] {
            const double u = randnum(rng);
            // Keeps the uniform by which norm chooses its part; -1 can mark "none yet" because
            // draws are not below zero.
            if (first < 0) first = u;
            return u;
        };
        double z = 0, scratch = 0;
        norm(uniform, z, scratch);
        ASSERT_TRUE(is_single(z));
        if (first > 0.9973002039) {
            ++tails;
            ASSERT_GT(std::fabs(z), 3.0);
        } else if (first > 0.9745) {
            ++rejections;
            ASSERT_LT(std::fabs(z), 3.0);
        } else {
            // Equality is allowed here: three zero uniforms in the sum of three give exactly -3.
            ASSERT_LE(std::fabs(z), 3.0);
        }
        sum += z;
        sumsq += z * z;
    }
    // The tail's share is 1 - 0.9973002039, about 810 of 300000 draws; the rejection part's is
    // 0.0228002039, about 6840.
    EXPECT_GT(tails, 500);
    EXPECT_GT(rejections, 5000);
    EXPECT_NEAR(sum / n, 0.0, 0.01);
    EXPECT_NEAR(sumsq / n, 1.0, 0.02);
}

}  // namespace
}  // namespace torva
