// USB string descriptors: the string table records and the UTF-8 to UTF-16LE encoder that turns a
// string id into a descriptor. No state; the table is read, never changed.
#pragma once

#include <cstdint>

struct usb_string {
    uint8_t id;
    const char* s;
};

struct usb_gadget_strings {
    uint16_t language;
    usb_string* strings; // ends at the first entry without text
};

// Writes the descriptor for `id` into `buf` (at least 254 bytes) and returns its length (2..254, 4 for
// id 0), or -22 when the table has no such string or its text cannot be encoded.
int usb_gadget_get_string(const usb_gadget_strings* table, int id, uint8_t* buf);

// Converts at most `len` characters of `s` to UTF-16LE code units at `cp` (need not be aligned).
// Returns the number of code units, or -1 for a text outside the accepted forms.
int utf8_to_utf16le(const char* s, uint8_t* cp, unsigned len);

void put_unaligned_le16(uint16_t val, uint8_t* cp);
