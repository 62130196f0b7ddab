// JSON string literals: escaping, and UTF-8 kept only where it is valid.
#include <gtest/gtest.h>

#include "json_text.h"

TEST(JsonText, StringsAreEscaped) {
    struct {
        std::string text;
        const char* json;
    } cases[] = {{"plain", "\"plain\""},
                 {"a\"b\\c", "\"a\\\"b\\\\c\""},
                 {"line\n\t", "\"line\\u000a\\u0009\""},
                 {std::string("\0", 1), "\"\\u0000\""},
                 {"del\x7f", "\"del\\u007f\""},
                 {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8c",
                  "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8c\""}, // UTF-8 kept
                 {"v\xff", "\"v\\\\xff\""},                         // not UTF-8: escaped as text
                 {"\xc3", "\"\\\\xc3\""},                           // a sequence cut short
                 {"\xc0\xaf", "\"\\\\xc0\\\\xaf\""},                // overlong
                 {"\xed\xa0\x80", "\"\\\\xed\\\\xa0\\\\x80\""}};    // a surrogate
    for (auto& c : cases)
        EXPECT_EQ(json_string(c.text), c.json);
}
