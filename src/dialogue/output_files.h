// The files a run writes, checked as the dialogue names them. An output must
// be creatable and must not be the data file or an output named before it
// (the same file, by device and inode, whatever the names; terminals and
// other character devices such as /dev/null may take several). A file that
// passes is created if absent but not truncated: commit_outputs truncates
// the report, result script and model file and connects them to their units
// once every output of the run has passed, so that a refused later name
// leaves the earlier files as they were.
// A refusal: one line on standard error naming the file, the answer and the
// reason, then ProgramStop{2}.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace torva {

struct OutputFile {
    int unit = -1;  // the unit commit_outputs connects it to; -1 checked only
    std::string name;
    std::string kind;  // "output file", "matlab file", ...
    dev_t dev = 0;
    ino_t ino = 0;
    bool device = false;  // a character device: never the same file as another output
    int fd = -1;          // open until commit_outputs (units to connect only)
};

// The data file and the outputs checked so far; closes what it still holds.
struct OutputFiles {
    std::string data;
    std::vector<OutputFile> files;

    OutputFiles() = default;
    OutputFiles(const OutputFiles&) = delete;
    OutputFiles& operator=(const OutputFiles&) = delete;
    ~OutputFiles();
};

// A file the run creates or truncates (report, result script, model file),
// named in answer to `question`; kept open for commit_outputs.
void claim_output(OutputFiles& out, int unit, const std::string& name, std::string_view kind,
                  std::string_view question);
// The bootstrap file, which the run appends to (created now if absent).
void claim_append(OutputFiles& out, const std::string& name, std::string_view kind,
                  std::string_view question);
// A side file of a fixed name, written beside and renamed over `name`: its
// folder must take a new file, and `name` must not be a folder, the data
// file or an output. `why` says when the run writes it.
void claim_side_file(OutputFiles& out, const std::string& name, std::string_view why);

// Truncates every claimed output and connects it to its unit.
void commit_outputs(OutputFiles& out);

}  // namespace torva
