#include "report/fit_lines.h"
#include "numeric/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/unit_capture.h"
#include "textio/units.h"

namespace torva {
namespace {

// Each note goes to the units it names, in the order of the notes, and to
// the report before the console and standard error.
TEST(WriteNotes, EachNoteGoesToItsUnitsInOrder) {
    testing::UnitCapture cap;
    std::vector<Note> notes;
    notes.push_back(Note{true, false, "a"});
    notes.push_back(Note{false, true, "b"});
    notes.push_back(Note{true, true, "c"});
    Note error;
    error.text = "REACHED MAXIMUM NUMBER OF  500 ITERATIONS";
    error.error = true;
    notes.push_back(error);
    notes.push_back(Note{true, false, ""});
    write_notes(notes);
    EXPECT_EQ(cap.text(kConsole), "a\nc\n\n");
    EXPECT_EQ(cap.text(kReport), "b\nc\n");
    EXPECT_EQ(cap.text(kStderr), "REACHED MAXIMUM NUMBER OF  500 ITERATIONS\n");
}

}  // namespace
}  // namespace torva
