// The fuzz target of the free-form reader, the data reader and the table
// reader of the command line, in the form libFuzzer calls it; the bounded
// random driver and the regression replay call the same function. Returns 0;
// a fault aborts the process.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
