#include "driver/run.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "analyses/bootstrap.h"
#include "analyses/fit_driver.h"
#include "analyses/settings.h"
#include "analyses/stored_start.h"
#include "dialogue/dialogue.h"
#include "driver/header.h"
#include "engine/estep.h"
#include "engine/model_state.h"
#include "input/data_reader.h"
#include "input/start_readers.h"
#include "numeric/packed_determinant.h"
#include "numeric/random.h"
#include "numeric/status.h"
#include "report/fit_lines.h"
#include "start/tweights.h"
#include "textio/program_stop.h"
#include "textio/units.h"

namespace torva {
namespace {

void say(const std::string& text) {
    Record r;
    r << text;
    console(r);
}

// Arrays of the run that live beside the state (column moments, the 0/1
// memberships of the t-weight initialisation, the sample of a replicate).
struct WorkArrays {
    std::vector<double> cmean, cvar, tau, xsamp;
    std::vector<int> ialloc;
};

void allocate_work(State& s, const Settings& st, WorkArrays& w) {
    const int G = component_rows(st);
    allocate_model(s, G);
    w.cmean.assign(checked_size(s.natt, 1), 0.0);
    w.cvar.assign(checked_size(s.natt, 1), 0.0);
    // The 0/1 memberships serve only the t-weight initialisation, and the
    // simulated sample only the bootstrap.
    if (s.irobust != 0) w.tau.assign(checked_size(s.nind, G), 0.0);
    if (st.imode == 4) w.xsamp.assign(checked_size(s.nind, s.natt), 0.0);
    if (st.istart == 1.0) w.ialloc.assign(checked_size(s.nind, 1), 0);
}

// Warnings on standard error (the console transcript stays as it is): data
// whose every line holds a number of values other than the column count
// (values are read across lines, so the layout may not be the one answered),
// and values the run left unread at the end of the data file.
void warn_about_lines(const std::string& source, const FreeReader::LineCount& lines, int columns) {
    if (lines.first == 0 || lines.one_matches) return;
    const std::string where = lines.first == lines.last ? "line " + std::to_string(lines.first)
                                                        : "lines " + std::to_string(lines.first) + " to " +
                                                              std::to_string(lines.last);
    units::put(kStderr, "torva: warning: " + source + ", " + where + ": no line of the data matrix holds " +
                            std::to_string(columns) + (columns == 1 ? " value" : " values") +
                            ", the number of columns answered");
}

void warn_about_rest(const std::string& source, long rest) {
    if (rest <= 0) return;
    units::put(kStderr, "torva: warning: " + source + ": " + std::to_string(rest) +
                            (rest == 1 ? " value after the last one the run reads was" :
                                         " values after the last one the run reads were") +
                            " left unread");
}

int run(State& s, Settings& answers, FreeReader& console_in) {
    // The settings are the dialogue's answers, read-only from here on.
    const Settings& st = answers;
    // A failed self-test stops the run only when numbers are drawn.
    const int ier = static_cast<int>(deterrandom(s.rng));
    if (ier != 0) write_failure({Failure::generator_self_test, ier});

    try {
        setup(s, answers, console_in);
    } catch (const std::bad_alloc&) {
        say("EXIT: NOT ENOUGH MEMORY FOR THE ANSWERS");
        return 1;
    }
    // Seeds not asked for: the saved copy starts from the self-test's state.
    if (st.istart != 3.0) std::copy(std::begin(s.rng.iseed), std::end(s.rng.iseed), s.iseed0);

    FreeReader data(nullptr, st.infile);
    // It opened during the dialogue; it may have been removed or replaced since.
    if (!data.open(st.infile)) {
        units::put(kStderr, "torva: cannot open the input file \"" + st.infile + "\": " +
                                (errno == EINVAL ? std::string("it is not a regular file") : std::strerror(errno)));
        return 2;
    }

    prnt(s, st.gmin, st.imode, st.faopts, st.infile);

    const bool subset = s.sub[1] != s.natt;
    const int columns = s.natt;  // values per stored row, as answered
    int rc = 0;
    data.count_lines(columns);
    try {
        rc = readx(s, st.itrans, data, s.exec);
    } catch (const std::bad_alloc&) {
        rc = 1;
    }
    if (rc != 0) {
        say("EXIT: NOT ENOUGH MEMORY FOR DATASET");
        return 1;
    }
    warn_about_lines(data.source(), data.stop_line_count(), columns);
    s.natt = s.sub[1];

    WorkArrays w;
    try {
        // All of the model and work arrays must be obtainable before any is
        // made: the G covariance matrices dominate (a few thousand variables
        // need gigabytes), and an allocator that cannot return a failure
        // (or memory that is only promised) would end the process instead.
        check_run_storage(s, st);
        allocate_work(s, st, w);
    } catch (const std::bad_alloc&) {
        say("EXIT: NOT ENOUGH MEMORY FOR COVARIANCE MATRICES");
        return 1;
    }

    if (st.iscale == 1.0) {
        int status = 0;
        kstand(s, w.cmean, w.cvar, status);
        int bad = constant_column(s);
        if (bad < 0) bad = standardise(s, w.cmean, w.cvar);
        if (bad >= 0) {
            std::string col = "column " + std::to_string(bad + 1);
            if (subset) col += " (file column " + std::to_string(s.sub[static_cast<std::size_t>(bad) + 2]) + ")";
            Record r;
            r << "ERROR: " + col +
                     " has no positive variance (its values are all equal), so the data cannot "
                     "be scaled; answer 0 to Scale Data";
            console_and_report(r);
            return 2;
        }
    }

    if (st.istart == 2.0) {
        readpara(s, st.gmin, data);
        if (s.irobust != 0 && !parameters_start(s, st.gmin, w.tau)) return 2;
    } else if (st.istart == 1.0) {
        data.read_ints(w.ialloc, "the initial partition", side_by_side(s.exec));
        if (!check_partition(w.ialloc, st.gmin)) return 2;
        partition_start(s, w.ialloc, st.gmin, w.tau);
    }

    if (st.imode == 4) {
        bootstrap(s, st, data);
    } else {
        fit_range(s, st, st.gmin, st.gmax, w.xsamp, 0);
    }

    warn_about_rest(data.source(), data.count_rest());
    data.close();
    units::close(kReport);
    return 0;
}

}  // namespace

int run_program(FreeReader& console_in) {
    State s;
    s.events = &report_lines();  // the dialogue's lines of every step
    Settings st;
    int status = 0;
    try {
        status = run(s, st, console_in);
    } catch (const ProgramStop& stop) {
        status = stop.status;
    } catch (const GeneratorUnavailable&) {
        write_failure({Failure::generator_unavailable});
        status = 0;
    } catch (const InputError& e) {
        units::put(kStderr, std::string("torva: ") + e.what());
        status = 2;
    } catch (const FileError& e) {
        units::put(kStderr, std::string("torva: ") + e.what());
        status = 2;
    } catch (const std::bad_alloc&) {
        say("EXIT: NOT ENOUGH MEMORY");
        status = 1;
    }
    // Every file is closed here, and checked: a run whose last lines cannot be
    // written has failed.
    try {
        units::close_all();
    } catch (const FileError& e) {
        units::put(kStderr, std::string("torva: ") + e.what());
        if (status == 0) status = 2;
    }
    units::flush(kStderr);
    return status;
}

}  // namespace torva
