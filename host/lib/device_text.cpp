#include "device_text.h"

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
