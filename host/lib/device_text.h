// The one way a byte that came from a device reaches a terminal, a JSON document or a log: printable
// ASCII stays as it is, every other byte (controls, DEL, bytes >= 0x80, the backslash itself)
// becomes \xNN. What comes out is plain ASCII that no terminal acts on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

std::string device_text(const uint8_t* bytes, size_t length);
std::string device_text(std::string_view bytes);

// device_text of the bytes with trailing NULs and line ends dropped: what a board's tool printed.
std::string device_output_text(const uint8_t* bytes, size_t length);

// device_text of a USB string descriptor (bLength, bDescriptorType, UTF-16LE units) of which the
// transfer filled `filled` bytes: a unit below 0x80 is its byte, any other '?', U+0000 stays as \x00.
// Only the bytes both bLength and the transfer cover are read, and an odd last byte (no whole unit)
// is dropped, so the same bytes always give the same text.
std::string string_descriptor_text(const uint8_t* descriptor, size_t filled);
