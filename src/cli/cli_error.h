// An error that ends a command: a one-line message (without the program's
// name) and the exit status, 2 for input, options and files the command
// cannot use or write, 1 for storage that cannot be had.
#pragma once

#include <stdexcept>
#include <string>

namespace torva::cli {

struct CliError : std::runtime_error {
    int status;
    explicit CliError(const std::string& message, int exit_status = 2)
        : std::runtime_error(message), status(exit_status) {}
};

}  // namespace torva::cli
