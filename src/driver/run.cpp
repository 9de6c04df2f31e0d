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
#include "analyses/run_setup.h"
#include "analyses/settings.h"
#include "dialogue/dialogue.h"
#include "driver/header.h"
#include "engine/model_state.h"
#include "input/data_reader.h"
#include "input/start_readers.h"
#include "numeric/status.h"
#include "report/bootstrap_lines.h"
#include "report/fit_lines.h"
#include "textio/program_stop.h"
#include "textio/units.h"

namespace torva {
namespace {

void say(const std::string& text) {
    Record r;
    r << text;
    console(r);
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
    // The settings are the dialogue's answers, read-only from here on; the
    // state holds the rest of them (the model's form, nu and the seeds).
    const Settings& st = answers;
    // A failed self-test stops the run only when numbers are drawn.
    write_failure(test_generator(s));

    try {
        setup(s, answers, console_in);
    } catch (const std::bad_alloc&) {
        say("EXIT: NOT ENOUGH MEMORY FOR THE ANSWERS");
        return 1;
    }
    RunRequest rq;
    rq.st = st;
    set_seeds(s, rq);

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

    RunArrays w;
    std::vector<int> ialloc;  // the partition read from the data file
    try {
        allocate_run(s, rq, w);
        if (st.istart == 1.0) ialloc.assign(checked_size(s.nind, 1), 0);
    } catch (const std::bad_alloc&) {
        say("EXIT: NOT ENOUGH MEMORY FOR COVARIANCE MATRICES");
        return 1;
    }

    const SetupStatus scaled = scale_run(s, rq, w);
    if (!scaled.ok()) {
        std::string col = "column " + std::to_string(scaled.column + 1);
        if (subset) col += " (file column " + std::to_string(s.sub[static_cast<std::size_t>(scaled.column) + 2]) + ")";
        Record r;
        r << "ERROR: " + col +
                 " has no positive variance (its values are all equal), so the data cannot "
                 "be scaled; answer 0 to Scale Data";
        console_and_report(r);
        return 2;
    }

    // The stored start follows the data in the same file.
    if (st.istart == 2.0) {
        readpara(s, st.gmin, data);
    } else if (st.istart == 1.0) {
        data.read_ints(ialloc, "the initial partition", side_by_side(s.exec));
        if (!check_partition(ialloc, st.gmin)) return 2;
        rq.partition = ialloc;
        rq.placed = parameter_part_line;
    }
    if (!stored_start(s, rq, w).ok()) return 2;

    if (st.imode == 4) {
        BootstrapLines lines(s.bootfile);
        bootstrap(s, st, data, &lines);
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
