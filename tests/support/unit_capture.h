// Captures what routines write to numbered output units during a test.
#pragma once

#include <initializer_list>
#include <map>
#include <sstream>
#include <string>

#include "textio/units.h"

namespace torva::testing {

class UnitCapture {
public:
    // Map nodes stay in place, so the pointers attached here remain valid as units are added.
    explicit UnitCapture(std::initializer_list<int> list = {kConsole, kReport, kScript, kModel, kBoot, kStderr}) {
        for (int u : list) units::attach(u, &streams_[u]);
    }
    // Units are detached before the streams die.
    ~UnitCapture() {
        for (auto& [u, os] : streams_) units::attach(u, nullptr);
    }
    // A copy's destructor would detach units the original still captures.
    UnitCapture(const UnitCapture&) = delete;
    UnitCapture& operator=(const UnitCapture&) = delete;

    // Flushing first moves text still held by the unit into its stream.
    std::string text(int unit) {
        units::flush(unit);
        return streams_[unit].str();
    }
    void clear() {
        for (auto& [u, os] : streams_) {
            units::flush(u);
            os.str("");
        }
    }

private:
    std::map<int, std::ostringstream> streams_;
};

}  // namespace torva::testing
