// Every byte from a device reaches a terminal or a document as plain printable ASCII.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_text.h"

namespace {

const uint8_t* bytes_of(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

} // namespace

TEST(DeviceText, EscapesEverythingATerminalCouldActOn) {
    struct {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"PBX-2306 v1.4", "PBX-2306 v1.4"},
        {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"}, // ESC sequences, BEL
        {"ok\rFAIL", "ok\\x0dFAIL"},                               // CR that would overwrite a line
        {"a\x7f"
         "b",
         "a\\x7fb"},                                  // DEL
        {"\xff\xc3\xa9\x9b", "\\xff\\xc3\\xa9\\x9b"}, // bytes >= 0x80, C1 CSI included
        {std::string("AB\0CD", 5), "AB\\x00CD"},      // a NUL inside cuts nothing
        {"C:\\x41", "C:\\x5cx41"},                    // a backslash of the device's own cannot fake an escape
    };
    for (auto& c : cases)
        EXPECT_EQ(device_text(c.bytes), c.text) << c.text;
}

TEST(DeviceText, ToolOutputLosesTrailingEndsOnly) {
    struct {
        std::string bytes;
        const char* text;
    } cases[] = {
        {std::string("AB12\n\0\0\0", 8), "AB12"},
        {std::string("ok\r\n", 4), "ok"},
        {std::string("a\tb\nc\n", 6), "a\\x09b\\x0ac"},
        {std::string("\0\0", 2), ""},
        {std::string("\xff", 1), "\\xff"},
    };
    for (auto& c : cases)
        EXPECT_EQ(device_output_text(bytes_of(c.bytes), c.bytes.size()), c.text);
}

// A string descriptor decodes from the bytes the transfer filled alone: each case's bytes sit in a
// buffer of exactly their size, so a read past them is an overflow under ASan, and a read of a byte
// they do not hold could change the text from run to run.
TEST(DeviceText, StringDescriptorReadsOnlyWholeUnitsTheTransferFilled) {
    struct {
        const char* name;
        std::string bytes; // as the transfer filled them
        const char* text;
    } cases[] = {
        {"whole units",
         std::string("\x0a\x03"
                     "c\0"
                     "0\0"
                     "f\0"
                     "4\0",
                     10),
         "c0f4"},
        {"odd bLength drops the odd last byte",
         std::string("\x09\x03"
                     "c\0"
                     "0\0"
                     "f\0"
                     "4",
                     9),
         "c0f"},
        {"bLength past what came",
         std::string("\x20\x03"
                     "A\0"
                     "B\0",
                     6),
         "AB"},
        {"transfer past bLength",
         std::string("\x06\x03"
                     "A\0"
                     "B\0"
                     "C\0",
                     8),
         "AB"},
        {"beyond ASCII",
         std::string("\x08\x03"
                     "\xe9\0"
                     "A\x01"
                     "Z\0",
                     8),
         "??Z"},
        {"U+0000 inside",
         std::string("\x08\x03"
                     "A\0"
                     "\0\0"
                     "B\0",
                     8),
         "A\\x00B"},
        {"controls escaped",
         std::string("\x06\x03"
                     "\x1b\0"
                     "[\0",
                     6),
         "\\x1b["},
        {"header only", std::string("\x02\x03", 2), ""},
        {"one byte", std::string("\x09", 1), ""},
    };
    for (auto& c : cases) {
        std::vector<uint8_t> filled(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(string_descriptor_text(filled.data(), filled.size()), c.text) << c.name;
    }
}
