// Output files of the command line. A file is written whole under a
// temporary name beside it and then renamed into place, so a reader never
// sees half a file; a failed write, flush or rename is a CliError naming the
// file. After install_signal_cleanup a signal that ends the run (SIGINT,
// SIGTERM, SIGHUP, SIGPIPE) removes the temporary file being written and
// ends the process by the same signal.
#pragma once

#include <string>

namespace torva::cli {

// Creates `dir` and its missing parents; CliError when it is not a folder or
// cannot be made.
void make_out_dir(const std::string& dir);

// dir / name.
std::string out_path(const std::string& dir, const std::string& name);

// Writes `text` to `path` (temporary file, then renamed). Throws CliError.
void write_whole_file(const std::string& path, const std::string& text);

// For writers that produce the file themselves: the temporary name to write
// (registered for removal on an interrupt), then commit_file to rename it
// into place (or discard_file to remove it after a failure).
std::string begin_file(const std::string& path);
void commit_file(const std::string& temporary, const std::string& path);
void discard_file(const std::string& temporary);

// Call once before a command runs.
void install_signal_cleanup();

}  // namespace torva::cli
