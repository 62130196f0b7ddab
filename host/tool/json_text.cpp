/*
 * Builds JSON string literals in one pass over the bytes: json_string copies the sequences that
 * utf8_sequence accepts whole and escapes what would break the literal or its encoding.
 */
#include "json_text.h"

#include <cstdio>

namespace {

// The length of the UTF-8 sequence that starts at text[at], or 0 when none does (a stray byte, an
// overlong form, a surrogate or a value past U+10FFFF).
size_t utf8_sequence(const std::string& text, size_t at) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    // The size test must precede the read of text[at + 1]: a sequence cut off by the end of the
    // text is refused here.
    if (length == 0 || lead > 0xF4 || lead == 0xC0 || lead == 0xC1 || at + length > text.size()) return 0;
    unsigned char second = static_cast<unsigned char>(text[at + 1]);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
        return 0;
    for (size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
    return length;
}

} // namespace

std::string json_string(const std::string& text) {
    std::string quoted = "\"";
    for (size_t at = 0; at < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        char escaped[8];
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            quoted += escaped;
        } else if (c >= 0x80) {
            size_t length = utf8_sequence(text, at);
            if (length > 0) {
                quoted.append(text, at, length);
                at += length;
                continue;
            }
            // Byte FF is written with two backslashes, so a JSON reader gets the text \xff. Only
            // this byte is consumed, and the next one is tested afresh.
            snprintf(escaped, sizeof escaped, "\\\\x%02x", c);
            quoted += escaped;
        } else {
            quoted += char(c);
        }
        ++at;
    }
    return quoted + "\"";
}
