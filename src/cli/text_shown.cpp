/*
 * Turns text into a form fit for a message by walking it from the front, one character per step,
 * and choosing for each whether to copy or escape it. Bytes from 0x80 up are first measured as a
 * UTF-8 sequence, and a length of 0 sends the single byte to the hex escape.
 */
#include "cli/text_shown.h"

#include <cstdio>

namespace torva::cli {

namespace {

void hex_byte(std::string& out, unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
}

// The length of the UTF-8 sequence at s[i], 0 when it is not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // A sequence cut off by the end of the text counts as none; past this test n is at least 2, so
    // s[i + 1] exists.
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    const unsigned char d = static_cast<unsigned char>(s[i + 1]);
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90))
        return 0;  // overlong, a surrogate, or beyond U+10FFFF
    return n;
}

}  // namespace

std::string printable(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t shown = 0, i = 0;
    // The limit counts characters read, not written: one ESC byte adds four characters, \x1b, but
    // counts once.
    for (; i < text.size() && shown < limit; ++shown) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\t') {
            out += "\\t";
            ++i;
        } else if (c == '\\') {
            // Doubled so that a literal \x1b in the text differs from an escaped byte.
            out += "\\\\";
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            hex_byte(out, c);
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const std::size_t n = utf8_length(text, i); n == 0) {
            hex_byte(out, c);
            // Only one byte is passed over, so a valid character right after a broken sequence
            // still shows.
            ++i;
        } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
            out += buf;  // a C1 control
            i += 2;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    if (i < text.size()) out += "...";
    return out;
}

}  // namespace torva::cli
