// What the board says about itself, byte for byte: the gadgetfs records, the string table and the OS
// string descriptor.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "descriptors.h"

using bytes = std::vector<uint8_t>;

// Composes the record into a buffer with 8 spare bytes of 0xAA. The first spare byte must survive,
// which catches a record that runs over its stated size.
static bytes ep0_record(uint16_t product_id) {
    init_endpoint_descriptors();
    uint8_t out[EP0_CONFIG_RECORD_SIZE + 8];
    memset(out, 0xAA, sizeof out);
    size_t length = compose_ep0_config_record(out, product_id);
    // EXPECT, because the fatal ASSERT macros work only in functions that return void.
    EXPECT_EQ(out[EP0_CONFIG_RECORD_SIZE], 0xAA) << "wrote past the record";
    return bytes(out, out + length);
}

// The record is the same for both controllers but for the product id in the device descriptor.
TEST(Ep0ConfigRecord, HoldsBothSpeedSetsAndTheDeviceDescriptorWithTheControllersProductId) {
    // Multi-byte fields are little-endian. Each configuration states a total length of 0x20, which
    // is 9 + 9 + 7 + 7 = 32 bytes, so the record is 4 + 32 + 32 + 18 = 86 bytes.
    const bytes common = {
        0x00, 0x00, 0x00, 0x00,                                     // tag
        0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x05, 0xC0, 0x00,       // config, iConfiguration 5
        0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x06,       // interface
        0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,                   // bulk IN, 512
        0x07, 0x05, 0x01, 0x02, 0x00, 0x02, 0x00,                   // bulk OUT, 512
        0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x04, 0xC0, 0x00,       // config_hs, iConfiguration 4
        0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x06,       //
        0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,                   //
        0x07, 0x05, 0x01, 0x02, 0x00, 0x02, 0x00,                   //
        0x12, 0x01, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x40, 0x5C, 0x0A, // device, bcdUSB 0
        0x00, 0x00, 0x02, 0x00, 0x01, 0x02, 0x03, 0x01,             // idProduct (filled in per case)
    };
    // Guards the fixed indices below. The device descriptor starts at 4 + 32 + 32 = 68 and
    // idProduct lies 10 bytes into it, at 78 and 79, low byte first. A change to the bytes before
    // it moves both indices.
    ASSERT_EQ(common.size(), 86u);
    struct {
        uint16_t product_id;
        uint8_t low, high;
    } cases[] = {{0x2712, 0x12, 0x27}, {0x2711, 0x11, 0x27}};
    for (auto c : cases) {
        bytes expected = common;
        expected[78] = c.low;
        expected[79] = c.high;
        EXPECT_EQ(ep0_record(c.product_id), expected) << std::hex << c.product_id;
    }
}

// A four-byte tag of 1 is followed by the same 7-byte descriptor for full speed and for high
// speed, 18 bytes in all. The pair 0, 2 near the end of each is the packet size 0x0200, 512.
TEST(EpConfigRecord, TagOneThenTheDescriptorTwice) {
    init_endpoint_descriptors();
    struct {
        const usb_endpoint_descriptor& ep;
        bytes expected;
    } cases[] = {
        {ep_descriptor_in, {1, 0, 0, 0, 7, 5, 0x81, 2, 0, 2, 0, 7, 5, 0x81, 2, 0, 2, 0}},
        {ep_descriptor_out, {1, 0, 0, 0, 7, 5, 0x01, 2, 0, 2, 0, 7, 5, 0x01, 2, 0, 2, 0}},
    };
    for (const auto& c : cases) {
        uint8_t out[EP_CONFIG_RECORD_SIZE + 4];
        memset(out, 0xAA, sizeof out);
        size_t length = compose_ep_config_record(out, c.ep);
        EXPECT_EQ(bytes(out, out + length), c.expected);
        EXPECT_EQ(out[EP_CONFIG_RECORD_SIZE], 0xAA) << "wrote past the record";
    }
}

// The length byte 0x12 is 18: 2 header bytes, 14 for the seven UTF-16 characters of "MSFT100", the
// vendor code 0xCD and a zero pad byte.
TEST(OsStringDescriptor, IsMsft100WithVendorCode) {
    const bytes expected = {0x12, 0x03, 0x4D, 0x00, 0x53, 0x00, 0x46, 0x00, 0x54,
                            0x00, 0x31, 0x00, 0x30, 0x00, 0x30, 0x00, 0xCD, 0x00};
    EXPECT_EQ(bytes(os_string_descriptor, os_string_descriptor + OS_STRING_DESCRIPTOR_SIZE), expected);
}

TEST(StringTable, ServesTheBoardTextsAndTheSerialGivenAtStartUp) {
    // Static, so the text stays valid after this test returns, even if the string table holds on
    // to the pointer.
    static const char serial[] = "3b5a1c2d";
    set_serial_string(serial);
    struct {
        int id;
        const char* text; // nullptr: no such string
    } cases[] = {
        {STRINGID_MANUFACTURER, "Orlix B.V."},
        {STRINGID_PRODUCT, "Pelko Pro DFU"},
        {STRINGID_SERIAL, serial},
        {STRINGID_CONFIG_HS, "High speed configuration"},
        {STRINGID_CONFIG_LS, "Low speed configuration"},
        {STRINGID_INTERFACE, "Custom interface"},
        {STRINGID_MAX, nullptr},
        {8, nullptr},
        {255, nullptr},
    };
    EXPECT_EQ(strings.language, 0x0409);
    for (auto c : cases) {
        uint8_t buf[512];
        int length = usb_gadget_get_string(&strings, c.id, buf);
        if (!c.text) {
            // -22 is -EINVAL, the answer to an id that the table does not hold.
            EXPECT_EQ(length, -22) << "id " << c.id;
            continue;
        }
        // A string descriptor is its total length, type 3, then UTF-16LE text. The 8-character
        // serial gives 2 + 2 * 8 = 18. Adding a zero byte after each character is right only for
        // ASCII texts.
        bytes expected = {static_cast<uint8_t>(2 + 2 * strlen(c.text)), 3};
        for (const char* p = c.text; *p; p++)
            expected.insert(expected.end(), {uint8_t(*p), 0});
        // Must be fatal: a negative length would make the range below run backwards.
        ASSERT_GT(length, 0) << "id " << c.id;
        EXPECT_EQ(bytes(buf, buf + length), expected) << "id " << c.id;
    }
}
