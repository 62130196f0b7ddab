/*
 * Turns device bytes into printable ASCII through one escaping loop; the other functions only trim
 * or decode their input first and then pass it there, so the escape rule lives in one place.
 */
#include "device_text.h"

#include <algorithm>
#include <cstdio>

std::string device_text(const uint8_t* bytes, size_t length) {
    std::string text;
    text.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] >= 0x20 && bytes[i] < 0x7F && bytes[i] != '\\') {
            text += char(bytes[i]);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", bytes[i]);
            text += escaped;
        }
    }
    return text;
}

std::string device_text(std::string_view bytes) {
    return device_text(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string device_output_text(const uint8_t* bytes, size_t length) {
    while (length > 0 &&
           (bytes[length - 1] == '\0' || bytes[length - 1] == '\n' || bytes[length - 1] == '\r'))
        --length;
    return device_text(bytes, length);
}

std::string string_descriptor_text(const uint8_t* descriptor, size_t filled) {
    size_t length = filled < 2 ? 0 : std::min<size_t>(descriptor[0], filled);
    std::string text;
    // A length of 5 gives the unit at 2 and stops at 4, whose second byte would lie past the end;
    // lengths 0 to 3 give no text.
    for (size_t unit = 2; unit + 1 < length; unit += 2) {
        bool ascii = descriptor[unit] < 0x80 && descriptor[unit + 1] == 0;
        text += ascii ? char(descriptor[unit]) : '?';
    }
    return device_text(text);
}
