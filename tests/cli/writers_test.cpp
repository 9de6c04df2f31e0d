// The output writers: model.json written and read back, its field errors,
// parameters in data units, assignments.csv, and results.json's layout.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/assignments.h"
#include "cli/input_data.h"
#include "cli/number_text.h"
#include "cli/output_folder.h"
#include "cli/cli_error.h"
#include "cli/data_units.h"
#include "cli/matio_library.h"
#include "cli/model_file.h"
#include "cli/results_json.h"
#include "cli/run_record.h"

namespace {

using namespace torva::cli;

// g = 2, p = 2, q = 1 t mixture with distinct numbers everywhere.
torva::Mixture small_model() {
    torva::Mixture m;
    m.g = 2;
    m.p = 2;
    m.q = 1;
    m.covariance = torva::Covariance::unrestricted;
    m.distribution = torva::Distribution::t;
    m.nu_option = torva::NuOption::common;
    m.weights = {0.25, 0.75};
    // Each array is flat and ordered by component, so the first two means, 1.0 and 2.0, belong to
    // component 1 and the last two to component 2. Loadings run over component, then variable,
    // then factor. The later expected values depend on this order.
    m.means = {1.0, 2.0, -3.0, 4.5};
    m.loadings = {0.5, -0.25, 1.5, 2.0};
    m.specific_variances = {0.1, 0.2, 0.3, 0.4};
    // One entry per component even though the option is a common value: a model file for g = 2
    // must hold two numbers here.
    m.nu = {7.5, 7.5};
    return m;
}

// The MAT-file library is loaded by name when results.mat is written; a
// library that is missing, or is not it, is refused with a message naming it.
TEST(MatioLibrary, RefusesWhatIsNotTheLibrary) {
    // The two cases fail at different steps. The first name cannot be opened at all; the second is
    // the C maths library, which does load, so the refusal has to come from looking up a symbol
    // that it lacks.
    const struct {
        const char* soname;
        const char* message;
    } cases[] = {
        {"libtorva-no-such-library.so.0", "libtorva-no-such-library.so.0"},
        {"libm.so.6", "libm.so.6 has no Mat_CreateVer"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(torva::cli::load_matio(c.soname, error), nullptr) << c.soname;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(ModelFile, RoundTripsEveryField) {
    SavedModel s{small_model(), {"a", "b"}, ""};
    // small_model() leaves centre and scale empty. They are filled here so that the round trip
    // covers the standardisation fields too.
    s.model.centre = {10.0, -1.0};
    s.model.scale = {2.0, 0.5};
    s.model.common_d = true;
    const SavedModel r = parse_model_json(model_json(s), "m.json");
    EXPECT_EQ(r.columns, s.columns);
    EXPECT_EQ(r.model.g, 2);
    EXPECT_EQ(r.model.p, 2);
    EXPECT_EQ(r.model.q, 1);
    EXPECT_EQ(r.model.covariance, s.model.covariance);
    EXPECT_EQ(r.model.common_d, true);
    EXPECT_EQ(r.model.distribution, torva::Distribution::t);
    EXPECT_EQ(r.model.nu_option, torva::NuOption::common);
    // Vectors of doubles are compared with ==, without a tolerance, so the writer has to print
    // enough digits for values such as 0.1 to read back as the same double.
    EXPECT_EQ(r.model.weights, s.model.weights);
    EXPECT_EQ(r.model.means, s.model.means);
    EXPECT_EQ(r.model.loadings, s.model.loadings);
    EXPECT_EQ(r.model.specific_variances, s.model.specific_variances);
    EXPECT_EQ(r.model.nu, s.model.nu);
    EXPECT_EQ(r.model.centre, s.model.centre);
    EXPECT_EQ(r.model.scale, s.model.scale);

    // Every number exactly, in the nested layout of the file.
    const auto j = nlohmann::json::parse(model_json(s));
    // The loading of component i, variable k and factor l sits at (i * p + k) * q + l in the flat
    // array. Component 2, variable 1 is index (1 * 2 + 0) * 1 + 0 = 2, hence 1.5 opens the second
    // block.
    EXPECT_EQ(j["loadings"], nlohmann::json::parse("[[[0.5],[-0.25]],[[1.5],[2.0]]]"));
    EXPECT_EQ(j["means"], nlohmann::json::parse("[[1.0,2.0],[-3.0,4.5]]"));
}

TEST(ModelFile, NamesThatAreNotUtf8AreWrittenReplaced) {
    // The literal is split after \xe9 because a hex escape takes in every hex digit that follows,
    // and "e" is one. The lone byte e9 is not valid UTF-8, which nlohmann's default dump refuses
    // with an exception, so the expected name holds U+FFFD (ef bf bd) in its place.
    const SavedModel r = parse_model_json(model_json(SavedModel{small_model(), {"dur\xe9" "e", "b"}, ""}), "m.json");
    EXPECT_EQ(r.columns[0], "dur\xef\xbf\xbd" "e");
}

TEST(ModelFile, NamesTheFieldThatIsWrong) {
    // Apart from the two raw texts, each case changes one field of this valid file, so the message
    // expected can be traced to that single change.
    const std::string good = model_json(SavedModel{small_model(), {"a", "b"}, ""});
    const auto with = [&](const char* key, const nlohmann::json& value) {
        auto j = nlohmann::ordered_json::parse(good);
        // A discarded value stands for "remove the key". Null cannot play that part, since the
        // "nu" case needs null as an actual value in the file.
        if (value.is_discarded()) j.erase(key);
        else j[key] = value;
        return j.dump();
    };
    const nlohmann::json drop = nlohmann::json(nlohmann::json::value_t::discarded);
    // Shape and content have separate messages: [[1,2]] has too few rows, while [[1,2],[3,null]]
    // has the right 2 x 2 shape and fails on the null. The "centre" case adds a valid centre to a
    // file without a usable scale, and the error names "scale", because the two are needed
    // together.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{not json", "m.json: not a JSON model file"},
        {"[1,2]", "m.json: not a JSON model file (expected an object)"},
        {with("means", drop), "m.json: the field \"means\" is missing"},
        {with("g", 0), "m.json: \"g\" must be a whole number of at least 1"},
        {with("g", 2.5), "m.json: \"g\" must be a whole number of at least 1"},
        {with("covariance", "diagonal"), "m.json: \"covariance\" must be \"equal\" or \"unrestricted\""},
        {with("distribution", "cauchy"), "m.json: \"distribution\" must be \"normal\" or \"t\""},
        {with("means", nlohmann::json::parse("[[1,2]]")), "m.json: \"means\" must be an array of 2 x 2 numbers"},
        {with("means", nlohmann::json::parse("[[1,2],[3,null]]")),
         "m.json: \"means\" must hold finite numbers (2 x 2)"},
        {with("loadings", nlohmann::json::parse("[[1,2],[3,4]]")),
         "m.json: \"loadings\" must be an array of 2 x 2 x 1 numbers"},
        {with("specific_variances", nlohmann::json::parse("[[1,0],[3,4]]")),
         "m.json: \"specific_variances\" must be above 0"},
        {with("nu", nullptr), "m.json: \"nu\" must be an array of 2 numbers"},
        {with("nu", nlohmann::json::parse("[3,-1]")), "m.json: \"nu\" must hold degrees of freedom above 0"},
        {with("centre", nlohmann::json::parse("[1,2]")), "m.json: \"scale\" must be an array of 2 numbers"},
        {with("columns", nlohmann::json::parse("[\"a\"]")), "m.json: \"columns\" must be an array of p = 2 names"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(message);
        try {
            parse_model_json(text, "m.json");
            // This failure is not fatal, so the loop still goes on to the remaining cases.
            ADD_FAILURE() << "no error";
        } catch (const CliError& e) {
            // Only the start of the message is compared, which lets the parser add detail after
            // it. A message shorter than the expected text still fails, as substr then returns all
            // of it.
            EXPECT_EQ(std::string(e.what()).substr(0, message.size()), message);
        }
    }
}

TEST(DataUnits, UndoesTheStandardisation) {
    torva::Mixture m = small_model();
    m.centre = {10.0, -1.0};
    m.scale = {2.0, 0.5};
    const torva::Mixture d = to_data_units(m);
    // A mean goes back as centre + scale * mean: 10 + 2 * 1 = 12 and -1 + 0.5 * 2 = 0 for
    // component 1, then 10 + 2 * -3 = 4 and -1 + 0.5 * 4.5 = 1.25 for component 2.
    EXPECT_EQ(d.means, (std::vector<double>{12.0, 0.0, 4.0, 1.25}));
    EXPECT_EQ(d.loadings, (std::vector<double>{1.0, -0.125, 3.0, 1.0}));
    // Loadings take the scale once, variances take it squared: 0.1 * 4 = 0.4 and 0.2 * 0.25 =
    // 0.05. The scales are powers of two, so these products are exact and can be compared with ==
    // against decimal literals.
    EXPECT_EQ(d.specific_variances, (std::vector<double>{0.4, 0.05, 1.2, 0.1}));
    EXPECT_EQ(d.weights, m.weights);
    EXPECT_EQ(d.nu, m.nu);
    // The result carries no centre, which marks it as already in data units. The next check shows
    // that a model without standardisation keeps its means.
    EXPECT_TRUE(d.centre.empty());
    EXPECT_EQ(to_data_units(small_model()).means, small_model().means);
    // One scale for two variables: a mismatch in length has to be refused rather than read past
    // the end.
    m.scale = {1.0};
    EXPECT_THROW(to_data_units(m), CliError);
}

// A folder of its own under the system's temporary folder, removed after.
struct TempFolder {
    std::filesystem::path dir;
    TempFolder() {
        // mkdtemp writes the generated name over the six X characters, so it needs a writable
        // array and not a pointer to a string literal.
        char name[] = "/tmp/torva-writers-XXXXXX";
        dir = ::mkdtemp(name);
    }
    ~TempFolder() { std::filesystem::remove_all(dir); }
    std::string slurp(const std::string& name) const {
        std::ifstream in(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

// The file `stage` writes as `name` into a fresh output folder, committed.
template <class Stage>
std::string streamed(const std::string& name, Stage&& stage) {
    // Declared before the output folder so that it is destroyed after it: the directory must still
    // exist when OutputFolder's destructor runs.
    TempFolder t;
    OutputFolder folder(t.dir.string(), {name}, {});
    // The digest comes from the staging step, before the commit. It is then checked against the
    // size and a fresh CRC of the bytes read back under the final name, so a digest that missed a
    // block would show.
    const FileDigest d = stage(folder);
    folder.commit(name);
    const std::string bytes = t.slurp(name);
    EXPECT_EQ(d.bytes, bytes.size());
    EXPECT_EQ(d.crc32, crc32_of(bytes.data(), bytes.size()));
    return bytes;
}

TEST(Assignments, OneRowPerObservationWithEveryColumn) {
    // Posteriors and tweights hold g values per observation, one observation after the other.
    // Observation 1 ties at 0.5 and goes to the lower class; observation 2 has 0.875 in its second
    // place and so gets class 2. Classes are numbered from 1 in the file.
    const std::vector<double> posteriors = {0.5, 0.5, 0.125, 0.875}, tweights = {1.5, 0.25, 1.0, 2.0},
                              scores = {-0.75, 3.0}, log_density = {-1.5, -2.0};
    AssignmentColumns a;
    a.n = 2;
    a.g = 2;
    a.q = 1;
    a.posteriors = posteriors.data();
    a.tweights = tweights.data();
    a.scores = scores.data();
    const auto csv = [&](const AssignmentColumns& c) {
        return streamed("assignments.csv", [&](OutputFolder& f) {
            return stage_assignments_csv(f, "assignments.csv", c, RowWriting{2, 1});
        });
    };
    EXPECT_EQ(csv(a),
              "observation,class,max_posterior,posterior_1,posterior_2,tweight_1,tweight_2,score_1\n"
              "1,1,0.5,0.5,0.5,1.5,0.25,-0.75\n"
              "2,2,0.875,0.125,0.875,1,2,3\n");
    // A null pointer drops a group of columns, header names included. The score column goes
    // although q is still 1, because neither scores nor a model to compute them from are supplied.
    a.tweights = nullptr;
    a.scores = nullptr;
    a.log_density = log_density.data();
    EXPECT_EQ(csv(a),
              "observation,class,max_posterior,posterior_1,posterior_2,log_density\n"
              "1,1,0.5,0.5,0.5,-1.5\n"
              "2,2,0.875,0.125,0.875,-2\n");
}

// assignments.csv as it was formed before it was streamed: one string, the
// factor scores of every observation formed first.
std::string whole_string_csv(int n, int g, int q, const std::vector<double>& posteriors,
                             const std::vector<double>& tweights, const std::vector<double>& scores) {
    const std::size_t gs = static_cast<std::size_t>(g), qs = static_cast<std::size_t>(q);
    std::string out = "observation,class,max_posterior";
    for (std::size_t i = 1; i <= gs; ++i) out += ",posterior_" + std::to_string(i);
    if (!tweights.empty())
        for (std::size_t i = 1; i <= gs; ++i) out += ",tweight_" + std::to_string(i);
    for (std::size_t l = 1; l <= qs; ++l) out += ",score_" + std::to_string(l);
    out += '\n';
    // classes() numbers from 0, so c[j] indexes the posterior row directly and gets 1 added only
    // when printed.
    const std::vector<int> c = classes(posteriors.data(), n, g);
    for (std::size_t j = 0; j < c.size(); ++j) {
        const double* t = posteriors.data() + j * gs;
        out += std::to_string(j + 1) + ',' + std::to_string(c[j] + 1) + ',' + number_text(t[c[j]]);
        for (std::size_t i = 0; i < gs; ++i) out += ',' + number_text(t[i]);
        if (!tweights.empty())
            for (std::size_t i = 0; i < gs; ++i) out += ',' + number_text(tweights[j * gs + i]);
        for (std::size_t l = 0; l < qs; ++l) out += ',' + number_text(scores[j * qs + l]);
        out += '\n';
    }
    return out;
}

// The fixtures' fits, their assignments streamed in blocks of 1, 7 and
// 2^15 rows on 1, 2 and 5 threads: byte for byte the whole string, and the
// .npy holds the same numbers after its header.
TEST(Assignments, StreamedInBlocksOnAnyThreadsAsTheWholeString) {
    struct Case {
        const char* file;
        int g, q;
        torva::Distribution distribution;
    };
    const Case cases[] = {
        {"e2e/cases/mode1_auto_normal/small.dat", 2, 1, torva::Distribution::normal},
        {"e2e/cases/mode1_auto_normal/small.dat", 3, 2, torva::Distribution::t},
        {"python/data/fit_run/data.csv", 2, 1, torva::Distribution::normal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const InputData data = load_input(std::string(TORVA_SOURCE_DIR) + "/tests/" + c.file,
                                          HeaderMode::detect, TableLayout{}, 1);
        torva::FitRequest r;
        // Equal bounds restrict the run to one g, so the first fit is the one wanted.
        r.g_min = r.g_max = c.g;
        r.q = c.q;
        r.distribution = c.distribution;
        r.threads = 1;
        const torva::RunResult run = torva::fit(data.view(), r);
        ASSERT_FALSE(run.fits.empty());
        const torva::FitOutcome& f = run.fits.front();
        // The t-weight columns belong to t fits only. The reference string and the streamed writer
        // both get this switch, one as an empty vector and the other as a null pointer.
        const bool t = c.distribution == torva::Distribution::t;
        const std::vector<double> scores =
            torva::factor_scores(f.model, data.view(), classes(f.posteriors.data(), data.n, f.g));
        const std::string whole = whole_string_csv(data.n, f.g, f.q, f.posteriors, t ? f.tweights : std::vector<double>{},
                                                   scores);
        AssignmentColumns a;
        a.n = data.n;
        a.g = f.g;
        a.q = f.q;
        a.posteriors = f.posteriors.data();
        a.tweights = t ? f.tweights.data() : nullptr;
        // No scores pointer is given here. The writer gets the model and the data instead and has
        // to form the factor scores itself, block by block, while the reference uses scores
        // computed for all observations at once.
        a.model = &f.model;
        a.data = data.view();
        for (const int threads : {1, 2, 5})
            for (const std::size_t rows : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 15}) {
                const RowWriting w{threads, rows};
                EXPECT_EQ(streamed("a.csv", [&](OutputFolder& o) { return stage_assignments_csv(o, "a.csv", a, w); }),
                          whole);
                const std::string npy =
                    streamed("a.npy", [&](OutputFolder& o) { return stage_assignments_npy(o, "a.npy", a, w); });
                const std::string header = assignments_npy_header(a);
                // One class column, g posteriors, g t-weights for a t fit, and q scores. The t
                // case with g = 3 and q = 2 has 1 + 6 + 2 = 9 columns; the normal cases with g = 2
                // and q = 1 have 1 + 2 + 1 = 4.
                const std::size_t width = 1 + static_cast<std::size_t>(f.g) * (t ? 2 : 1) + f.q;
                // Fatal on purpose: the memcpy below reads exactly this many bytes after the
                // header.
                ASSERT_EQ(npy.size(), header.size() + 8 * width * data.n);
                EXPECT_EQ(npy.substr(0, header.size()), header);
                std::vector<double> values(width * data.n);
                std::memcpy(values.data(), npy.data() + header.size(), 8 * values.size());
                const std::vector<int> cls = classes(f.posteriors.data(), data.n, f.g);
                for (int j = 0; j < data.n; ++j) {
                    const double* row = values.data() + j * width;
                    EXPECT_EQ(row[0], cls[j] + 1);
                    for (int i = 0; i < f.g; ++i) EXPECT_EQ(row[1 + i], f.posteriors[j * f.g + i]);
                    // Scores are counted back from the end of the row, so the index holds with or
                    // without t-weights: for width 9 and q = 2 they are columns 7 and 8.
                    for (int l = 0; l < f.q; ++l) EXPECT_EQ(row[width - f.q + l], scores[j * f.q + l]);
                }
            }
    }
}

TEST(Assignments, TheNpyHeaderIsNumpysVersionOneAlignedTo64) {
    const std::vector<double> posteriors(6, 0.5);
    AssignmentColumns a;
    a.n = 3;
    a.g = 2;
    a.q = 0;
    a.posteriors = posteriors.data();
    a.tweights = posteriors.data();
    const std::string h = assignments_npy_header(a);
    EXPECT_EQ(h.size() % 64, 0u);
    // The length 8 is passed explicitly because the version ends in a zero byte, at which a plain
    // C string would stop.
    EXPECT_EQ(h.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    // Bytes 8 and 9 hold the length of the rest of the header, low byte first. The 10 bytes up to
    // and including this field are not counted.
    EXPECT_EQ(static_cast<unsigned char>(h[8]) + 256 * static_cast<unsigned char>(h[9]), h.size() - 10);
    // Three observations by five columns: the class, two posteriors and two t-weights, with no
    // scores as q is 0.
    EXPECT_EQ(h.substr(10, 59), "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 5), }");
    EXPECT_EQ(h.back(), '\n');
    EXPECT_EQ(assignments_npy_columns(a),
              (std::vector<std::string>{"class", "posterior_1", "posterior_2", "tweight_1", "tweight_2"}));
}

// A write that fails part way through the stream (the file size limit)
// names the file and leaves no temporary behind.
TEST(Assignments, AFailedStreamedWriteNamesTheFile) {
    // A row takes at least 16 bytes ("1,1,0.5,0.5,0.5" and a newline), so 20000 rows need over
    // 320000 bytes and cross the 100000-byte limit set below in mid-stream.
    std::vector<double> posteriors(2 * 20000, 0.5);
    AssignmentColumns a;
    a.n = 20000;
    a.g = 2;
    a.posteriors = posteriors.data();
    TempFolder t;
    struct rlimit before {};
    ::getrlimit(RLIMIT_FSIZE, &before);
    // By default SIGXFSZ ends the process. With it ignored, the write fails with EFBIG instead,
    // whose text "File too large" is what the message must end in.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = before;
    // Only the soft limit is lowered; the hard limit stays, so the old value can be put back
    // without privileges.
    limit.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::string message;
    {
        // The inner scope destroys the folder before the directory is checked, so that its
        // clean-up has run by then.
        OutputFolder folder(t.dir.string(), {"assignments.csv"}, {});
        try {
            stage_assignments_csv(folder, "assignments.csv", a, RowWriting{3, 1000});
        } catch (const CliError& e) {
            message = e.what();
        }
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    // The limit and the handler apply to the whole process, so both are restored before the checks
    // and before other tests write files.
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(message, "cannot write the file \"" + (t.dir / "assignments.csv").string() + "\": File too large");
    EXPECT_TRUE(std::filesystem::is_empty(t.dir));
}

FitRecord record(int g, double loglik, double bic, double icl, int status = 0, bool skipped = false) {
    FitRecord f;
    f.outcome.g = g;
    f.outcome.q = 1;
    f.outcome.status = status;
    f.outcome.skipped = skipped;
    f.outcome.log_likelihood = loglik;
    // One observation with equal posteriors is enough for a fit to count as having classes. A
    // skipped fit keeps them empty.
    if (!skipped) f.outcome.posteriors.assign(static_cast<std::size_t>(g), 1.0 / g);
    f.criteria.bic = bic;
    f.criteria.icl = icl;
    return f;
}

TEST(RunRecordTest, ChoosesSmallestCriterionAmongFitsThatRan) {
    RunRecord r;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    r.fits = {record(1, -50, 110, 110), record(2, -40, 95, 101), record(3, -30, 90, 90, 22),
              record(4, nan, nan, nan, 0, true), record(5, -41, 95, 99)};
    choose(r);
    EXPECT_EQ(r.chosen_bic, 1);  // the ended-early fit 2 and the skipped fit 3 do not count; ties: the first
    // The chosen values are positions in fits, counted from 0. By ICL, 99 at position 4 beats 101
    // at position 1; the 90 at position 2 is out because of its status 22.
    EXPECT_EQ(r.chosen_icl, 4);
    r.fits[4].outcome.posteriors.clear();  // a fit without posteriors has no classes to write
    choose(r);
    EXPECT_EQ(r.chosen_bic, 1);
    EXPECT_EQ(r.chosen_icl, 1);
    RunRecord none;
    none.fits = {record(1, nan, nan, nan, 0, true)};
    choose(none);
    // With no fit to choose from, the position is -1, which callers must test before indexing.
    EXPECT_EQ(none.chosen_bic, -1);

    // A degenerate fit is passed over unless asked for; a fit that is only
    // flagged (here not identified) is chosen as any other.
    RunRecord d;
    // The second fit is best on both criteria at 80 but is flagged degenerate. Without it BIC
    // picks 100 at position 2 and ICL picks 110 at position 0; once degenerate fits are allowed,
    // both move to position 1.
    d.fits = {record(1, -50, 110, 110), record(2, -40, 80, 80), record(3, -45, 100, 120)};
    d.fits[1].outcome.flags = torva::flag_small_component;
    d.fits[2].outcome.flags = torva::flag_not_identified;
    choose(d);
    EXPECT_EQ(d.chosen_bic, 2);
    EXPECT_EQ(d.chosen_icl, 0);
    d.options.choose_degenerate = true;
    choose(d);
    EXPECT_EQ(d.chosen_bic, 1);
    EXPECT_EQ(d.chosen_icl, 1);
}

TEST(ResultsJson, HoldsEveryFitAndWritesNullForMissingNumbers) {
    RunRecord r;
    r.command = "fit";
    r.options.groups = {1, 2};
    r.seeds = {1, 2, 3};
    r.data = DataSummary{"d.csv", 4, 2, {"a", "b"}, true, {1.0, 2.0}, {3.0, 4.0}};
    FitRecord f = record(2, -12.5, 40.0, 41.0);
    f.outcome.model = small_model();
    f.outcome.model.centre = {1.0, 2.0};
    f.outcome.model.scale = {3.0, 4.0};
    f.outcome.trace = {-13.0, -12.5};
    f.outcome.starts = {{false, 1, -13.0, 0, true}, {true, 1, std::nan(""), 5, false}};
    f.criteria.k = 13;
    r.fits = {record(1, std::nan(""), std::nan(""), std::nan(""), 0, true), f};
    // Must come before results_json, which reports the choice stored in the record. The skipped
    // fit stands first so that the chosen position, 1, differs from the default of the first
    // entry.
    choose(r);
    const auto j = nlohmann::json::parse(results_json(r));
    EXPECT_EQ(j["program"], "torva");
    EXPECT_EQ(j["settings"]["groups"], nlohmann::json::parse("[1,2]"));
    EXPECT_EQ(j["settings"]["seeds"], nlohmann::json::parse("[1,2,3]"));
    EXPECT_EQ(j["settings"]["nu_option"], nullptr);
    EXPECT_EQ(j["data"]["centre"], nlohmann::json::parse("[1.0,2.0]"));
    ASSERT_EQ(j["fits"].size(), 2u);
    EXPECT_TRUE(j["fits"][0]["skipped"].get<bool>());
    EXPECT_TRUE(j["fits"][0]["log_likelihood"].is_null());
    // Missing numbers are written as null, but missing parameter arrays as empty arrays, so a
    // reader can loop over them without a test.
    EXPECT_EQ(j["fits"][0]["means"], nlohmann::json::array());
    const auto& g2 = j["fits"][1];
    EXPECT_EQ(g2["free_parameters"], 13);
    EXPECT_EQ(g2["nu"], nlohmann::json::parse("[7.5,7.5]"));
    EXPECT_EQ(g2["trace"], nlohmann::json::parse("[-13.0,-12.5]"));
    EXPECT_EQ(g2["starts"][1]["kind"], "kmeans");
    EXPECT_TRUE(g2["starts"][1]["log_likelihood"].is_null());
    EXPECT_EQ(g2["data_units"]["means"], nlohmann::json::parse("[[4.0,10.0],[-8.0,20.0]]"));
    // The expected values are written as products because 9 * 0.3 in doubles need not equal the
    // literal 2.7, and the comparison is exact.
    EXPECT_EQ(g2["data_units"]["specific_variances"],
              nlohmann::json({{9 * 0.1, 16 * 0.2}, {9 * 0.3, 16 * 0.4}}));
    EXPECT_EQ(j["chosen"]["bic"],
              nlohmann::json::parse(R"({"fit":1,"family":"normal unrestricted separate-d","g":2,"q":1})"));
    EXPECT_EQ(g2["family"], "normal unrestricted separate-d");
    EXPECT_EQ(g2["flags"], nlohmann::json::array());
    EXPECT_FALSE(g2["identified"].get<bool>());  // p = 2, q = 1: (2 - 1)^2 < 2 + 1
    EXPECT_FALSE(g2["degenerate"].get<bool>());
    // Scaled by 3 and 4 over n = 4 observations: log L on the data's scale
    // is 4 (log 3 + log 4) lower, each criterion twice that higher.
    const double shift = 4 * (std::log(3.0) + std::log(4.0));
    // The shift is 4 * (1.0986 + 1.3863), about 9.94, so the log-likelihood becomes about -22.44
    // and BIC about 59.88.
    EXPECT_DOUBLE_EQ(g2["log_likelihood_data_scale"].get<double>(), -12.5 - shift);
    EXPECT_DOUBLE_EQ(g2["bic_data_scale"].get<double>(), 40.0 + 2 * shift);
    EXPECT_DOUBLE_EQ(g2["icl_data_scale"].get<double>(), 41.0 + 2 * shift);
    EXPECT_EQ(j["notes"], nlohmann::json::array());
    EXPECT_FALSE(j.contains("bootstrap"));
}

}  // namespace
