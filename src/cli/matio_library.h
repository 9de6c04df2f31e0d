// The MAT-file library, loaded when a results.mat is first written instead
// of at every start of the program: it brings HDF5 and HDF5's network and
// cryptography libraries with it (30-odd libraries, about 10 ms of loading
// for the dialogue and `torva score`, which never write one).
#pragma once

#include <matio.h>

#include <memory>
#include <string>

namespace torva::cli {

// The entry points results.mat uses, each with the type of its declaration.
struct MatioLibrary {
    decltype(&::Mat_CreateVer) create_ver = nullptr;
    decltype(&::Mat_Close) close = nullptr;
    decltype(&::Mat_VarCreate) var_create = nullptr;
    decltype(&::Mat_VarCreateStruct) var_create_struct = nullptr;
    decltype(&::Mat_VarFree) var_free = nullptr;
    decltype(&::Mat_VarSetCell) var_set_cell = nullptr;
    decltype(&::Mat_VarSetStructFieldByName) var_set_struct_field_by_name = nullptr;
    decltype(&::Mat_VarWrite) var_write = nullptr;
};

// Loads the library `soname` and finds every entry point; nullptr, with the
// loader's message in `error`, when the library or an entry point is missing.
// The library stays loaded for the life of the process.
std::unique_ptr<MatioLibrary> load_matio(const char* soname, std::string& error);

// The library the program was built against, loaded on the first call (from
// any thread); throws CliError beginning with `what` when it cannot be loaded.
const MatioLibrary& matio(const std::string& what);

}  // namespace torva::cli
