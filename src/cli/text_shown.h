// Text from a file or the command line as a message shows it: bytes that a
// terminal would act on or that would end the message early are escaped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace torva::cli {

// `text` with control characters (C0, DEL, and the C1 controls U+0080 to
// U+009F, whose bytes start terminal escape sequences) written as \xNN or
// \u00NN (a NUL as \x00, a tab as \t), bytes that are not UTF-8 as \xNN,
// and a backslash as \\; the rest as it is. At most `limit` characters of
// the text are shown, then "...".
std::string printable(std::string_view text, std::size_t limit = 40);

}  // namespace torva::cli
