/*
 * Opens the MAT-file library at run time and resolves its functions by name into a table of
 * pointers. load_matio reports failure through a null result and a string; matio wraps it, keeps
 * one table for the process and turns failure into a CliError.
 */
#include "cli/matio_library.h"

#include <dlfcn.h>

#include <mutex>
#include <type_traits>

#include "cli/cli_error.h"

#ifndef TORVA_MATIO_SONAME
#define TORVA_MATIO_SONAME "libmatio.so"
#endif

namespace torva::cli {

std::unique_ptr<MatioLibrary> load_matio(const char* soname, std::string& error) {
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        error = why ? why : std::string(soname) + ": cannot be loaded";
        return nullptr;
    }
    auto lib = std::make_unique<MatioLibrary>();
    bool found = true;
    // Only the first missing name is recorded; later lookups still run but leave the message
    // alone. The cast takes its type from the entry, so the name passed must match that member.
    const auto find = [&](auto& entry, const char* name) {
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(::dlsym(handle, name));
        if (!entry && found) {
            found = false;
            error = std::string(soname) + " has no " + name;
        }
    };
    find(lib->create_ver, "Mat_CreateVer");
    find(lib->close, "Mat_Close");
    find(lib->var_create, "Mat_VarCreate");
    find(lib->var_create_struct, "Mat_VarCreateStruct");
    find(lib->var_free, "Mat_VarFree");
    find(lib->var_set_cell, "Mat_VarSetCell");
    find(lib->var_set_struct_field_by_name, "Mat_VarSetStructFieldByName");
    find(lib->var_write, "Mat_VarWrite");
    if (!found) {
        ::dlclose(handle);
        return nullptr;
    }
    return lib;  // the handle is kept: the entry points stay valid
}

const MatioLibrary& matio(const std::string& what) {
    static std::once_flag once;
    static std::unique_ptr<MatioLibrary> lib;
    static std::string error;
    // A load that returned null is not tried again: the stored reason is thrown on each later
    // call, with that caller's own prefix.
    std::call_once(once, [] { lib = load_matio(TORVA_MATIO_SONAME, error); });
    if (!lib) throw CliError(what + ": the MAT-file library cannot be loaded: " + error);
    return *lib;
}

}  // namespace torva::cli
