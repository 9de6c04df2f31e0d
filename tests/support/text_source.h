// A FreeReader over a string held in memory, named like a data file.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "textio/freeform_reader.h"

namespace torva::testing {

class TextSource {
public:
    explicit TextSource(std::string text, std::string name = "data.txt")
        : text_(std::move(text)),
          reader_(std::make_unique<FreeReader>(
              fmemopen(text_.empty() ? nullptr : text_.data(), text_.size(), "r"), name, true)) {}
    FreeReader& reader() { return *reader_; }

private:
    std::string text_;
    std::unique_ptr<FreeReader> reader_;
};

}  // namespace torva::testing
