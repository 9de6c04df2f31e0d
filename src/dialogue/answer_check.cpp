/*
 * Checks the collected answers of the dialogue and turns the first unusable one into a complete
 * ERROR line; an empty string means that every test passed. The tests run in a fixed order and
 * return at the first failure, so later ones can rely on earlier ones: the column list is read
 * only once its count is known to be at least 1. Nothing is printed or changed here; the caller
 * reports the line and stops the run.
 */
#include "dialogue/answer_check.h"

#include "textio/freeform_writer.h"

namespace torva {
namespace {

std::string at_least(std::string_view what, int minimum, int answer) {
    return "ERROR: " + std::string(what) + " must be at least " + std::to_string(minimum) +
           "; the answer was " + std::to_string(answer);
}

}  // namespace

std::string answer_problem(const State& s, const Settings& st, bool tdist) {
    if (s.nind < 1) return at_least("Number of Rows", 1, s.nind);
    if (s.natt < 1) return at_least("Number of Columns", 1, s.natt);
    // sub[1] holds the count typed and the column numbers start at sub[2]; a sub too short to hold
    // a count means every column is used.
    const int nsub = s.sub.size() > 1 ? s.sub[1] : s.natt;
    if (nsub < 1) return at_least("the number of columns to use (New Number of Columns)", 1, nsub);
    if (nsub != s.natt) {
        for (int k = 0; k < nsub; ++k) {
            // With natt = 5 and sub = {100, 2, 3, 7}, k = 1 gives c = 7, reported as entry 2.
            const int c = s.sub[static_cast<std::size_t>(k) + 2];
            if (c < 1 || c > s.natt) {
                return "ERROR: column number " + std::to_string(c) + " (entry " +
                       std::to_string(k + 1) + " of the column list) is outside 1 to " +
                       std::to_string(s.natt);
            }
        }
    } else if (st.itrans != 0.0 && st.itrans != 1.0) {
        return "ERROR: the answer to Transpose the data must be 0 or 1; the answer was " +
               format_real(st.itrans);
    }
    if (s.nattq < 1) return at_least("the number of factor dimensions", 1, s.nattq);
    // Testing gmin covers gmax too: modes 2 and 4 set both to the same answer, and mode 3 asks
    // again until gmin <= gmax.
    if (st.gmin < 1) {
        switch (st.imode) {
            case 3: return at_least("the minimum number of groups", 1, st.gmin);
            case 4: return at_least("the value of g to test", 1, st.gmin);
            default: return at_least("the number of groups", 1, st.gmin);
        }
    }
    if (st.imode == 4 && st.nboot < 0) {
        return at_least("the number of Bootstrap replications", 0, st.nboot);
    }
    if (tdist && (s.irobust < 1 || s.irobust > 4)) {
        return "ERROR: the degrees-of-freedom option must be 1, 2, 3 or 4; the answer was " +
               std::to_string(s.irobust);
    }
    if (st.imode == 3 && (st.istart == 1.0 || st.istart == 2.0) && st.gmin < st.gmax) {
        return "ERROR: a start from an initial partition or initial parameter estimates "
               "(initialisation 1 or 2) needs the minimum and maximum number of groups to be "
               "equal; they were " +
               std::to_string(st.gmin) + " and " + std::to_string(st.gmax) +
               " (use initialisation 3 for a range)";
    }
    if (st.imode == 4 && st.istart == 2.0) {
        return "ERROR: the Bootstrap analysis cannot start from initial parameter estimates "
               "(initialisation 2); use initialisation 1 or 3";
    }
    return {};
}

}  // namespace torva
