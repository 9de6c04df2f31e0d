// The data a command runs on, whatever its file: a text table's values
// (owned), or a binary input's (mapped where they lie, or one converted
// copy), seen by the library through one DataView.
#pragma once

#include <string>
#include <vector>

#include "cli/npy_reader.h"
#include "cli/table_reader.h"
#include "torva/torva.h"

namespace torva::cli {

struct InputData {
    int n = 0, p = 0;
    std::vector<std::string> names;  // p names: the header's, or V1..Vp
    Dataset table;                   // a text table's values (names moved out)
    BinaryArray binary;              // a binary input's
    const double* x = nullptr;       // n x p, into table or binary
    DataView view() const { return DataView{n, p, x}; }
};

// The data of `file` under `layout`: a .npy/.npz location (see npy_reader.h;
// columns are numbers V1..Vp) or a text table read with `header` on up to
// `threads` threads. Throws CliError.
InputData load_input(const std::string& file, HeaderMode header, const TableLayout& layout, int threads);

// A data set already read, as input data (its values moved).
InputData input_of(Dataset d);

// The storage a command's fits will hold, checked before the data are read
// where their size is known first (a binary input's header): fits is the
// number of library calls whose results are kept (one per family and q), the
// request the largest of them. CliError (status 1) naming the file with the
// figure needed and the room when it cannot fit; nothing for a text table
// (its size is checked by the library once it is read).
void check_input_storage(const std::string& file, const FitRequest& request, int fits, bool bootstrap);

}  // namespace torva::cli
