// The output folder of one command (`--out`): every result file of a run is
// written whole under a temporary name of its own, and only when all of
// them are written are they renamed into place, the last (results.json,
// score.json) last, with the interrupting signals held off meanwhile. So the
// folder always holds one run's files: an earlier run's when the run fails
// or is interrupted before its renames, the new run's after them.
//
// - The folder is locked (flock of the folder itself) for the whole run: a
//   second run into a folder that is being written is refused at its start.
// - A temporary file is created exclusively (O_CREAT | O_EXCL | O_NOFOLLOW)
//   under a random name (".results.json.<16 hex digits>.torva-tmp"), so a
//   link planted in the folder is never followed; temporaries of a run that
//   was killed (SIGKILL) are removed by the next run into the folder.
// - Before any fit: an output that is one of the command's input files
//   (same device and inode) is refused, as is an output name taken by a
//   folder, and a folder in which no file can be created.
// - Every file of a run carries its run id (results.json, model.json,
//   score.json, results.mat) or has its size and CRC-32 recorded in the last
//   file (assignments.csv, scores.csv), which `torva score` and
//   `python3 -m torva.plot` check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace torva::cli {

// dir / name.
std::string out_path(const std::string& dir, const std::string& name);

// The size and CRC-32 (as zlib's crc32 and Python's zlib.crc32) of a file's bytes.
struct FileDigest {
    std::string name;
    std::uint64_t bytes = 0;
    std::uint32_t crc32 = 0;
};
std::uint32_t crc32_of(const void* data, std::size_t size, std::uint32_t crc = 0);
// Eight lower-case hexadecimal digits.
std::string crc32_text(std::uint32_t crc);

// A file the command reads, named for a message ("the data file").
struct InputFile {
    std::string role;
    std::string path;
};

class OutputFolder {
public:
    // Makes `dir` (and its missing parents), locks it, removes temporaries
    // left by a killed run and checks, before any work: that none of
    // `outputs` (names in the folder) is one of `inputs` or a folder, and
    // that a file can be created there. Throws CliError (status 2).
    OutputFolder(const std::string& dir, const std::vector<std::string>& outputs,
                 const std::vector<InputFile>& inputs);
    // Removes every temporary not renamed into place; releases the lock.
    ~OutputFolder();
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return out_path(dir_, name); }
    // 32 hexadecimal digits, random for each run.
    const std::string& run_id() const { return run_id_; }

    // Writes `text` whole to a new temporary file for `name`. Throws
    // CliError naming dir/name when it cannot be written.
    FileDigest stage(const std::string& name, const std::string& text);

    // For a writer that writes the file by its own means (the MAT-file
    // library, which does not report every failed write): a new temporary
    // file for `name`; the writer writes the file named by staged_path() (a
    // file in memory reached through /proc/self/fd, so no name in the
    // folder is followed), then finish_staged() checks its bytes with
    // `check` (false when they are not a whole file) and writes them to the
    // temporary file with every write checked. Throws CliError naming dir/name.
    void begin_staged(const std::string& name);
    std::string staged_path() const;
    template <class Check>
    FileDigest finish_staged(Check&& check) {
        std::string bytes = staged_bytes();
        if (!check(bytes)) fail_staged(incomplete_reason());
        return close_staged(bytes);
    }
    // Removes the temporary being staged (a writer that failed) and throws
    // CliError naming its file with `why`.
    [[noreturn]] void fail_staged(const std::string& why);

    // A file written in pieces, in order, straight to a new temporary file
    // for `name` (so a file larger than memory is never held whole):
    // begin_stream, then stream_bytes for each piece, then finish_stream,
    // which syncs and closes it and gives its size and CRC-32. Every write
    // is checked; a failure removes the temporary and throws CliError naming
    // dir/name. One stream (or begin_staged) is open at a time.
    void begin_stream(const std::string& name);
    void stream_bytes(const char* data, std::size_t size);
    FileDigest finish_stream();

    // `name` is to be removed (when it exists) as the run's files go into place.
    void stage_removal(const std::string& name);

    // Renames every staged file into place, the one named `last` last, and
    // removes the names staged for removal, with SIGINT, SIGTERM, SIGHUP
    // and SIGPIPE held until all is done. Throws CliError when a rename fails.
    void commit(const std::string& last);

private:
    struct Staged {
        std::string name;       // the file's name in the folder
        std::string temporary;  // the temporary file's name in the folder
    };
    std::string create_temporary(const std::string& name, int& fd);
    std::string staged_bytes();
    FileDigest close_staged(const std::string& bytes);
    std::string incomplete_reason() const;
    void discard_all();

    std::string dir_;
    std::string run_id_;
    int dir_fd_ = -1;
    std::vector<Staged> staged_;
    std::vector<std::string> removals_;
    int open_fd_ = -1;    // the temporary file of begin_staged
    int memory_fd_ = -1;  // the memory file its writer writes
    std::string open_name_, open_temporary_;
    std::uint64_t stream_size_ = 0;  // of the stream being written
    std::uint32_t stream_crc_ = 0;
};

// Call once before a command runs: a signal that ends it (SIGINT, SIGTERM,
// SIGHUP, SIGPIPE) removes the temporary files of its output folder and
// ends the process by the same signal.
void install_signal_cleanup();

}  // namespace torva::cli
