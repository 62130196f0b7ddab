// The string descriptor encoder: UTF-8 texts to USB string descriptors, and the table lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "usbstring.h"

// Puts a zero byte after each character, which is UTF-16LE only for ASCII input: "one" becomes
// 'o', 0, 'n', 0, 'e', 0.
static std::vector<uint8_t> utf16le(const std::string& ascii) {
    std::vector<uint8_t> units;
    for (char c : ascii) {
        units.push_back(static_cast<uint8_t>(c));
        units.push_back(0);
    }
    return units;
}

// Puts the two-byte header in front of the units. The first byte counts the whole descriptor,
// header included, so "one" gives 6 + 2 = 8. It is a single byte, so the units must stay below 254
// bytes; the longest used here are 126 characters, 252 + 2 = 254.
static std::vector<uint8_t> descriptor(const std::vector<uint8_t>& units) {
    std::vector<uint8_t> d(units.size() + 2);
    d[0] = static_cast<uint8_t>(d.size());
    d[1] = 3;
    std::copy(units.begin(), units.end(), d.begin() + 2);
    return d;
}

// Encodes `text` as string 1 of a one-entry table; an empty result means -22.
static std::vector<uint8_t> encode(const std::string& text) {
    usb_string entries[] = {{1, text.c_str()}, {2, nullptr}};
    usb_gadget_strings table = {0x0409, entries};
    uint8_t buf[512];
    // The longest descriptor fills buf[0] to buf[253], so the fill value must survive at buf[254].
    // With a zeroed buffer a stray zero written there would go unnoticed.
    memset(buf, 0xAA, sizeof buf);
    int length = usb_gadget_get_string(&table, 1, buf);
    if (length < 0) {
        EXPECT_EQ(length, -22);
        return {};
    }
    EXPECT_EQ(length, buf[0]);
    EXPECT_EQ(buf[254], 0xAA) << "wrote past the longest descriptor";
    return std::vector<uint8_t>(buf, buf + length);
}

TEST(StringEncoder, ConvertsAcceptedUtf8AndRefusesTheRest) {
    const std::string a126(126, 'a');
    // The three-byte rows decode by hand: E2 82 AC carries the bits 0x2000 + 0x80 + 0x2C = 0x20AC,
    // stored low byte first as AC 20. A text that ends inside a sequence reaches the encoder with
    // its terminating NUL where a continuation byte belongs.
    struct {
        const char* name;
        std::string text;
        std::vector<uint8_t> expected; // empty: refused with -22
    } cases[] = {
        {"empty text", "", {2, 3}},
        {"ascii", "Custom interface", descriptor(utf16le("Custom interface"))},
        {"two-byte sequence", "\xC3\xA9", {4, 3, 0xE9, 0x00}},
        {"three-byte sequence", "\xE2\x82\xAC", {4, 3, 0xAC, 0x20}},
        {"overlong NUL is accepted", "\xC0\x80", {4, 3, 0x00, 0x00}},
        {"mixed", "A\xC3\xA9\xE2\x82\xAC", {8, 3, 'A', 0, 0xE9, 0, 0xAC, 0x20}},
        {"highest BMP value outside surrogates", "\xEF\xBF\xBF", {4, 3, 0xFF, 0xFF}},
        {"200 characters are cut to 126", std::string(200, 'a'), descriptor(utf16le(a126))},
        {"byte beyond the cap is never read", a126 + "\xFF", descriptor(utf16le(a126))},
        {"bad continuation", "\xC3\x28", {}},
        {"lead byte as continuation", "\xC3\xC3", {}},
        {"lone continuation byte", "\xA9", {}},
        {"four-byte sequence", "\xF0\x9F\x98\x80", {}},
        {"surrogate value", "\xED\xA0\x80", {}},
        {"text ends inside a two-byte sequence", "ab\xC3", {}},
        {"text ends inside a three-byte sequence", "\xE2\x82", {}},
        {"byte 0xF8", "\xF8", {}},
        {"byte 0xFF", "\xFF", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encode(c.text), c.expected) << c.name;
}

TEST(StringEncoder, MultiByteTextYields126UnitsFromMoreThan126Bytes) {
    std::string text;
    for (int i = 0; i < 100; i++)
        text += "\xC3\xA9"; // 200 bytes, 100 characters
    std::vector<uint8_t> d = encode(text);
    // Two header bytes and 100 units make 202 bytes. The last unit starts at 2 + 2 * 99 = 200,
    // which is the index checked below.
    ASSERT_EQ(d.size(), 2u + 2 * 100);
    EXPECT_EQ(d[0], 202);
    EXPECT_EQ(d[200], 0xE9);

    text.clear();
    for (int i = 0; i < 130; i++)
        text += "\xE2\x82\xAC"; // cap of 126 bytes lets 126 characters through
    d = encode(text);
    // The limit counts code units, not source bytes: 126 bytes of this text would give only 42
    // characters. Here 126 of the 130 come through, and the last unit sits at 2 + 2 * 125 = 252.
    ASSERT_EQ(d.size(), 254u);
    EXPECT_EQ(d[252], 0xAC);
    EXPECT_EQ(d[253], 0x20);
}

TEST(StringEncoder, LooksUpIdsAndAnswersIdZeroWithTheLanguage) {
    // The first entry with a matching id wins, so "shadowed" must not be returned. The null text
    // ends the table, which puts id 10 out of reach although an entry for it follows.
    usb_string entries[] = {{1, "one"}, {3, "three"}, {3, "shadowed"}, {9, nullptr}, {10, "after end"}};
    usb_gadget_strings table = {0x0407, entries};
    usb_string no_entries[] = {{0, nullptr}};
    usb_gadget_strings empty_table = {0x0409, no_entries};
    usb_gadget_strings null_table = {0x0409, nullptr};
    // Both 257 and -255 have the low byte 1, so a lookup that cut the id to 8 bits would wrongly
    // find "one".
    struct {
        const usb_gadget_strings* table;
        int id;
        int expected;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {&table, 0, 4, {4, 3, 0x07, 0x04}},
        {&empty_table, 0, 4, {4, 3, 0x09, 0x04}},
        {&table, 1, 8, descriptor(utf16le("one"))},
        {&table, 3, 12, descriptor(utf16le("three"))},
        {&table, 2, -22, {}},
        {&table, 9, -22, {}},   // the end entry
        {&table, 10, -22, {}},  // past the end entry
        {&table, 257, -22, {}}, // ids are 8-bit: 257 is not 1
        {&table, -255, -22, {}},
        {&empty_table, 1, -22, {}},
        {&null_table, 1, -22, {}},
    };
    for (const auto& c : cases) {
        uint8_t buf[512] = {};
        int length = usb_gadget_get_string(c.table, c.id, buf);
        EXPECT_EQ(length, c.expected) << "id " << c.id;
        // A refused id returns a negative length, which cannot serve as the end of a range.
        if (length > 0) {
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + length), c.bytes) << "id " << c.id;
        }
    }
}

TEST(StringEncoder, StoresCodeUnitsLowByteFirstAtAnyAddress) {
    uint8_t out[8] = {};
    put_unaligned_le16(0x20AC, out + 1);
    EXPECT_EQ(out[1], 0xAC);
    EXPECT_EQ(out[2], 0x20);

    uint8_t units[8] = {};
    // The literal is split because a hex escape takes in every hex digit that follows, and 'b' is
    // one. The result counts code units: two here, filling four bytes from units + 1.
    EXPECT_EQ(utf8_to_utf16le("\xE2\x82\xAC"
                              "b",
                              units + 1, 4),
              2);
    EXPECT_EQ(std::vector<uint8_t>(units, units + 6), (std::vector<uint8_t>{0, 0xAC, 0x20, 'b', 0, 0}));
    EXPECT_EQ(utf8_to_utf16le("abc", units, 2), 2) << "stops at len code units";
}
