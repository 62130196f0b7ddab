// Every byte from a device reaches a terminal or a document as plain printable ASCII.
#include <gtest/gtest.h>

#include <string>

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
