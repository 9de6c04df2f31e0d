/*
 * Forms the heading of the report one Record at a time, each handed to report as soon as it is
 * complete, so the order of the statements is the order of the lines. The state and the options
 * are only read. A setting with no branch of its own adds no line and raises no error.
 */
#include "driver/header.h"

#include "textio/units.h"

namespace torva {
namespace {

void line(std::string_view text) {
    Record r;
    r << text;
    report(r);
}

}  // namespace

void prnt(const State& s, int gmin, int imode, const Faopts& faopts, const std::string& infile) {
    constexpr std::string_view kRule = "--------------------------------------";
    line(kRule);
    {
        Record r;
        r << "Output from analysis of " << padded30(infile);
        report(r);
    }
    line(kRule);

    if (imode == 2) {
        line("Fit a g-component normal mixture model for a");
        line("     specified g");
    } else if (imode == 4) {
        line("Carry out a Bootstrap analysis of -2log(Lambda)");
    }

    report(Record() << "Number of Rows=" << s.nind);
    // Must run before run() sets natt to sub[1]: afterwards the two counts agree and the column
    // list would be skipped. With fewer than two entries in sub, all natt columns count as used.
    const int nsub = s.sub.size() > 1 ? s.sub[1] : s.natt;
    if (nsub == s.natt) {
        report(Record() << "Number of Columns=" << s.natt);
    } else {
        report(Record() << "Number of  Columns=" << s.natt);
        line("But we only use the following columns:");
        Record r;
        // The chosen file columns start at sub[2]: with natt 5, sub[1] = 2, sub[2] = 1 and sub[3]
        // = 4, the record gets 1 and 4.
        for (int k = 0; k < nsub; ++k) r << s.sub[static_cast<std::size_t>(k) + 2];
        report(r);
    }
    report(Record() << "Number of Factors=" << s.nattq);
    report(Record() << "Number of Groups=" << gmin);

    if (s.ncov == 1) {
        line("Equal Covariance Matrix");
    } else if (s.ncov == 2) {
        line("Unrestricted Covariance Matrix");
    }

    // Option 1 is reported only beside ncov 2, whereas option 0 is reported whatever ncov is.
    if (faopts[1] == 1 && s.ncov == 2) {
        line("Common Ds");
    } else if (faopts[1] == 0) {
        line("Unrestricted Ds");
    }

    switch (s.irobust) {
        case 1:
            line("  Mixture of : Ts user defined NUs");
            break;
        case 2:
            line("   Mixture of : Ts Iterative NU started at");
            line("   user estimate with unequal NUs for all groups");
            break;
        case 3:
            line("   Mixture of : Ts Iterative NU started at");
            line("   user estimate with equal NUs for all groups");
            break;
        case 4:
            line("   Mixture of : Ts Iterative NU started at");
            line("   moment estimate with unequal NUs for all groups");
            break;
        default:
            break;
    }

    line(kRule);
    report(Record());
}

}  // namespace torva
