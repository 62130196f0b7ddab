#include "usbstring.h"

#include <linux/usb/ch9.h>

#include <cstring>

// A text is sent as at most this many UTF-16 code units, so bLength (2 + 2 * n) fits in its byte.
static constexpr unsigned MAX_CODE_UNITS = 126;
static constexpr int EINVAL_RESULT = -22;

static bool is_continuation(uint8_t byte) {
    return (byte & 0xC0) == 0x80;
}

void put_unaligned_le16(uint16_t val, uint8_t* cp) {
    cp[0] = static_cast<uint8_t>(val);
    cp[1] = static_cast<uint8_t>(val >> 8);
}

int utf8_to_utf16le(const char* s, uint8_t* cp, unsigned len) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
    unsigned count = 0;
    // Continuation bytes are tested one at a time, so a NUL inside a sequence stops the walk there.
    while (count < len && *p) {
        uint8_t c = *p++;
        unsigned unit;
        if (c < 0x80) {
            unit = c;
        } else if ((c & 0xE0) == 0xC0) {
            if (!is_continuation(p[0])) return -1;
            unit = ((c & 0x1Fu) << 6) | (p[0] & 0x3Fu);
            p += 1;
        } else if ((c & 0xF0) == 0xE0) {
            if (!is_continuation(p[0]) || !is_continuation(p[1])) return -1;
            unit = ((c & 0x0Fu) << 12) | ((p[0] & 0x3Fu) << 6) | (p[1] & 0x3Fu);
            p += 2;
            if (unit >= 0xD800 && unit <= 0xDFFF) return -1; // surrogates have no place in UTF-8
        } else {
            return -1; // stray continuation byte, four-byte sequence (outside the BMP) or 0xF8..0xFF
        }
        put_unaligned_le16(static_cast<uint16_t>(unit), cp + 2 * count);
        count++;
    }
    return static_cast<int>(count);
}

int usb_gadget_get_string(const usb_gadget_strings* table, int id, uint8_t* buf) {
    if (id == 0) {
        buf[0] = 4;
        buf[1] = USB_DT_STRING;
        put_unaligned_le16(table->language, buf + 2);
        return 4;
    }
    const usb_string* entry = table->strings;
    if (!entry) return EINVAL_RESULT;
    for (; entry->s; entry++)
        if (entry->id == id) break;
    if (!entry->s) return EINVAL_RESULT;

    unsigned len = static_cast<unsigned>(strnlen(entry->s, MAX_CODE_UNITS));
    memset(buf + 2, 0, 2 * len);
    int count = utf8_to_utf16le(entry->s, buf + 2, len);
    if (count < 0) return EINVAL_RESULT;
    buf[0] = static_cast<uint8_t>((count + 1) * 2);
    buf[1] = USB_DT_STRING;
    return buf[0];
}
