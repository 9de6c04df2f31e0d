// Runs a module of the torva Python package in Debian's interpreter,
// /usr/bin/python3 by its fixed path: no shell, the arguments as a vector,
// and an environment of our own making (PYTHONPATH the package this binary
// was built with, the build tree's or the installed one), so nothing the
// caller's environment or current folder holds changes what runs.
#pragma once

#include <string>
#include <vector>

namespace torva::cli {

struct ModuleRun {
    int status = 0;          // the exit status (128 + the signal when one ended it)
    std::string out, err;    // standard output and standard error, whole
};

// The folder put on PYTHONPATH ("" when this binary was built without the package).
std::string python_package_dir();

// `/usr/bin/python3 -P -s -m module args...`, waiting for its end. Throws
// CliError when the interpreter cannot be started.
ModuleRun run_python_module(const std::string& module, const std::vector<std::string>& args);

}  // namespace torva::cli
