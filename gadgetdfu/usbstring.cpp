// Placeholder until the string encoder lands.
#include "usbstring.h"

int usb_gadget_get_string(const usb_gadget_strings*, int, uint8_t*) { return -22; }
int utf8_to_utf16le(const char*, uint8_t*, unsigned) { return -1; }
void put_unaligned_le16(uint16_t val, uint8_t* cp) {
    cp[0] = static_cast<uint8_t>(val);
    cp[1] = static_cast<uint8_t>(val >> 8);
}
