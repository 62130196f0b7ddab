// The OS descriptors behind vendor code 0xCD, through the dispatcher: both descriptors byte for byte
// as the OS descriptor layout (version 1.0) gives them, cut to wLength, and every other request with
// that code refused exactly as the vendor protocol refuses an unknown operation.
#include <gtest/gtest.h>

#include <string>

#include "dispatch_outcome.h"

namespace {

// Extended compat ID: header, then one function section.
const std::string COMPAT_ID = "28000000"         // dwLength 40
                              "0001"             // bcdVersion 1.00
                              "0400"             // wIndex 4
                              "01"               // bCount
                              "00000000000000"   // reserved
                              "00"               // bFirstInterfaceNumber
                              "01"               // reserved, 1
                              "57494e5553420000" // compatibleID "WINUSB"
                              "0000000000000000" // subCompatibleID
                              "000000000000";    // reserved

// Extended properties: header, then one custom property section.
const std::string PROPERTIES =
    "92000000" // dwLength 146
    "0001"     // bcdVersion 1.00
    "0500"     // wIndex 5
    "0100"     // wCount
    "88000000" // dwSize 136
    "07000000" // dwPropertyDataType REG_MULTI_SZ
    "2a00"     // wPropertyNameLength 42
    // "DeviceInterfaceGUIDs" and its NUL
    "44006500760069006300650049006e007400650072006600610063006500470055004900440073000000"
    "50000000" // dwPropertyDataLength 80
    // "{4764e16f-f7dc-47a0-a2cd-eb522dceb550}", its NUL and the list's closing NUL
    "7b00340037003600340065003100360066002d0066003700640063002d0034003700610030002d00610032"
    "00630064002d006500620035003200320064006300650062003500350030007d0000000000";

std::string setup_line(int type, int value, int index) {
    return "Setup request " + std::to_string(type) + " 205 " + std::to_string(value) + " " +
           std::to_string(index) + "\n";
}

} // namespace

TEST(MsOsDescriptors, ServedWholeOrCutToWLength) {
    ASSERT_EQ(COMPAT_ID.size(), 2u * 40);
    ASSERT_EQ(PROPERTIES.size(), 2u * 146);
    const std::string compat_log = "Extended compat ID write result= [";
    const std::string properties_log = "Extended properties write result= [";
    struct {
        uint8_t type;
        uint16_t index, length;
        std::string reply, err;
    } cases[] = {
        {0xC0, 4, 16, COMPAT_ID.substr(0, 32), compat_log + "16]\n"}, // the header, asked for first
        {0xC0, 4, 40, COMPAT_ID, compat_log + "40]\n"},
        {0xC0, 4, 255, COMPAT_ID, compat_log + "40]\n"},
        {0xC0, 4, 7, COMPAT_ID.substr(0, 14), compat_log + "7]\n"},
        {0xC0, 4, 0, "", compat_log + "0]\n"},
        {0xC1, 5, 10, PROPERTIES.substr(0, 20), properties_log + "10]\n"}, // the header
        {0xC1, 5, 146, PROPERTIES, properties_log + "146]\n"},
        {0xC1, 5, 255, PROPERTIES, properties_log + "146]\n"},
        {0xC1, 5, 100, PROPERTIES.substr(0, 200), properties_log + "100]\n"},
    };
    for (const auto& c : cases) {
        dispatch_outcome got = dispatch(c.type, 0xCD, 0, c.index, c.length);
        std::string where = "type " + std::to_string(c.type) + " wLength " + std::to_string(c.length);
        EXPECT_EQ(got.out, setup_line(c.type, 0, c.index)) << where;
        EXPECT_EQ(got.err, c.err) << where;
        EXPECT_EQ(got.transfers,
                  "W" + std::to_string(c.reply.size() / 2) + (c.reply.empty() ? "" : ":") + c.reply)
            << where;
    }
}

// Wrong wIndex, recipient, direction, wValue (another interface or page) or type: the vendor protocol
// takes 0xCD as operation 13, which it does not know, and stalls; other types stall as they always did.
TEST(MsOsDescriptors, EveryOtherRequestWithTheVendorCodeIsRefusedAsBefore) {
    const std::string unknown_operation = "Vendor request\nbRequest: 13\n";
    struct {
        uint8_t type;
        uint16_t value, index, length;
        std::string out_after_setup, err, transfers;
    } cases[] = {
        {0xC0, 0, 5, 16, unknown_operation, "Stalled\n", "R0"},      // properties index, device recipient
        {0xC1, 0, 4, 16, unknown_operation, "Stalled\n", "R0"},      // compat ID index, interface recipient
        {0xC0, 0, 0, 255, unknown_operation, "Stalled\n", "R0"},     // no index
        {0xC0, 0, 6, 16, unknown_operation, "Stalled\n", "R0"},      // an index the board has nothing for
        {0xC0, 0, 0x0104, 16, unknown_operation, "Stalled\n", "R0"}, // high byte set
        {0xC1, 0, 0x0105, 10, unknown_operation, "Stalled\n", "R0"},
        {0xC2, 0, 4, 16, unknown_operation, "Stalled\n", "R0"},      // endpoint recipient
        {0xC3, 0, 5, 10, unknown_operation, "Stalled\n", "R0"},      // other recipient
        {0xC0, 1, 4, 16, unknown_operation, "Stalled\n", "R0"},      // page 1
        {0xC0, 0x0100, 4, 16, unknown_operation, "Stalled\n", "R0"}, // interface 1
        {0xC1, 0x0001, 5, 10, unknown_operation, "Stalled\n", "R0"},
        {0xC1, 0x0100, 5, 10, unknown_operation, "Stalled\n", "R0"},
        {0x40, 0, 4, 0, unknown_operation, "Stalled\n", "W0"}, // host to device
        {0x41, 0, 5, 0, unknown_operation, "Stalled\n", "W0"},
        {0x41, 0, 5, 10, "Data stage: 10 of 10 bytes\n" + unknown_operation,
         "Refused after its data stage (too late to stall)\n", "D10"},
        {0x80, 0, 4, 16, "Standard/Class request\n", "Stalled\n", "R0"}, // standard, class, reserved
        {0xA1, 0, 5, 10, "Standard/Class request\n", "Stalled\n", "R0"},
        {0xE0, 0, 4, 16, "Reserved request\n", "Stalled\n", "R0"},
    };
    for (const auto& c : cases) {
        dispatch_outcome got = dispatch(c.type, 0xCD, c.value, c.index, c.length);
        std::string where = "type " + std::to_string(c.type) + " value " + std::to_string(c.value) +
                            " index " + std::to_string(c.index);
        EXPECT_EQ(got.out, setup_line(c.type, c.value, c.index) + c.out_after_setup) << where;
        EXPECT_EQ(got.err, c.err) << where;
        EXPECT_EQ(got.transfers, c.transfers) << where;
    }
    // Only the vendor code itself leads to the descriptors: 0x0D is operation 13 as well.
    dispatch_outcome got = dispatch(0xC0, 0x0D, 0, 4, 16);
    EXPECT_EQ(got.out, "Setup request 192 13 0 4\n" + unknown_operation);
    EXPECT_EQ(got.transfers, "R0");
}
