// What an independent host client, lsusb -v, sees of the board after enumeration.
#include <sstream>

#include "board_support.h"

namespace {

// lsusb -v's lines with runs of blanks squeezed to one, split at each descriptor heading.
struct lsusb_view {
    // Each heading line is kept with its section, except an endpoint's. The lines printed ahead of
    // the first heading and those from "Device Status:" on count as the device's. Apart from these
    // lists nothing is kept, so the order of the sections is lost.
    std::vector<std::string> device, configuration, interface, endpoint_in, endpoint_out, qualifier;
};

// When no device has this id, lsusb prints nothing on standard output and all sections come back
// empty, so every later has_line on the view is false.
lsusb_view read_lsusb(uint16_t product_id) {
    char id[16];
    std::snprintf(id, sizeof id, "0a5c:%04x", product_id);
    std::istringstream lines(shell_output(std::string("lsusb -v -d ") + id + " 2>/dev/null"));
    lsusb_view view;
    std::vector<std::string>* section = &view.device;
    for (std::string line; std::getline(lines, line);) {
        std::string squeezed;
        // A blank is kept only after a character that is not one, so indentation goes and columns
        // close up: "  bLength             18" becomes "bLength 18". One blank may stay at the
        // line's end; has_line allows for it.
        for (char c : line)
            if (c != ' ' || (!squeezed.empty() && squeezed.back() != ' ')) squeezed += c;
        if (squeezed.starts_with("Configuration Descriptor:"))
            section = &view.configuration;
        else if (squeezed.starts_with("Interface Descriptor:"))
            section = &view.interface;
        else if (squeezed.starts_with("Endpoint Descriptor:"))
            section = nullptr;
        else if (squeezed.starts_with("Device Qualifier"))
            section = &view.qualifier;
        else if (squeezed.starts_with("Device Status:"))
            section = &view.device;
        else if (section == nullptr && squeezed.starts_with("bEndpointAddress 0x81"))
            section = &view.endpoint_in;
        else if (section == nullptr && squeezed.starts_with("bEndpointAddress 0x01"))
            section = &view.endpoint_out;
        // Between an endpoint's heading and its address the section is null, as only the address
        // tells which endpoint it is. The endpoint's bLength and bDescriptorType are therefore
        // dropped, and so is the whole of an endpoint with another address.
        if (section != nullptr) section->push_back(squeezed);
    }
    return view;
}

// True when a line is `field` or starts with `field` and a blank.
bool has_line(const std::vector<std::string>& section, const std::string& field) {
    // The blank ends the value: "bLength 1" does not match "bLength 18", while "bDeviceClass 255"
    // still matches when lsusb adds the class name after the number.
    for (const auto& line : section)
        if (line == field || line.starts_with(field + " ")) return true;
    return false;
}

struct lsusb_field {
    // A pointer to member, so that the table can name a section before any view exists; the test
    // applies it with view.*field.section.
    std::vector<std::string> lsusb_view::*section;
    const char* line;
};

// Product id and serial number are left out because they depend on the board's layout; the tests
// check them apart. wTotalLength 0x0020 is 32 bytes: 9 for the configuration, 9 for the interface
// and 7 for each of the two endpoints.
const lsusb_field expected_fields[] = {
    {&lsusb_view::device, "bLength 18"},
    {&lsusb_view::device, "bDescriptorType 1"},
    {&lsusb_view::device, "bcdUSB 2.00"}, // gadgetfs sends 0x0200 whatever the record holds
    {&lsusb_view::device, "bDeviceClass 255"},
    {&lsusb_view::device, "bDeviceSubClass 0"},
    {&lsusb_view::device, "bDeviceProtocol 0"},
    {&lsusb_view::device, "bMaxPacketSize0 64"},
    {&lsusb_view::device, "idVendor 0x0a5c"},
    {&lsusb_view::device, "bcdDevice 0.02"},
    {&lsusb_view::device, "iManufacturer 1 Orlix B.V."},
    {&lsusb_view::device, "iProduct 2 Pelko Pro DFU"},
    {&lsusb_view::device, "bNumConfigurations 1"},
    {&lsusb_view::configuration, "bLength 9"},
    {&lsusb_view::configuration, "bDescriptorType 2"},
    {&lsusb_view::configuration, "wTotalLength 0x0020"},
    {&lsusb_view::configuration, "bNumInterfaces 1"},
    {&lsusb_view::configuration, "bConfigurationValue 1"},
    {&lsusb_view::configuration, "iConfiguration 4 High speed configuration"}, // dummy_hcd runs high speed
    {&lsusb_view::configuration, "bmAttributes 0xc0"},
    {&lsusb_view::configuration, "Self Powered"},
    {&lsusb_view::configuration, "MaxPower 0mA"},
    {&lsusb_view::interface, "bLength 9"},
    {&lsusb_view::interface, "bDescriptorType 4"},
    {&lsusb_view::interface, "bInterfaceNumber 0"},
    {&lsusb_view::interface, "bAlternateSetting 0"},
    {&lsusb_view::interface, "bNumEndpoints 2"},
    {&lsusb_view::interface, "bInterfaceClass 255"},
    {&lsusb_view::interface, "bInterfaceSubClass 0"},
    {&lsusb_view::interface, "bInterfaceProtocol 0"},
    {&lsusb_view::interface, "iInterface 6 Custom interface"},
    {&lsusb_view::endpoint_in, "bEndpointAddress 0x81 EP 1 IN"},
    {&lsusb_view::endpoint_in, "Transfer Type Bulk"},
    {&lsusb_view::endpoint_in, "wMaxPacketSize 0x0200 1x 512 bytes"},
    {&lsusb_view::endpoint_in, "bInterval 0"},
    {&lsusb_view::endpoint_out, "bEndpointAddress 0x01 EP 1 OUT"},
    {&lsusb_view::endpoint_out, "Transfer Type Bulk"},
    {&lsusb_view::endpoint_out, "wMaxPacketSize 0x0200 1x 512 bytes"},
    {&lsusb_view::endpoint_out, "bInterval 0"},
    {&lsusb_view::qualifier, "bDeviceClass 255"},
    {&lsusb_view::qualifier, "bMaxPacketSize0 64"},
    {&lsusb_view::qualifier, "bNumConfigurations 1"},
};

class Enumeration : public BoardTest {};

TEST_F(Enumeration, LsusbSeesEveryDescriptorFieldAndString) {
    start_board();
    lsusb_view view = read_lsusb(0x2712);
    // EXPECT rather than ASSERT, so one run names every missing field.
    for (const auto& field : expected_fields)
        EXPECT_TRUE(has_line(view.*field.section, field.line)) << "lsusb -v lacks: " << field.line;
    EXPECT_TRUE(has_line(view.device, "idProduct 0x2712"));
    EXPECT_TRUE(has_line(view.device, "iSerial 3 " + board_soc_serial().substr(8)));
}

TEST_F(Enumeration, SerialNumberIsTheLastEightCharactersOfTheSocSerial) {
    // Set before the daemon starts; the next case's SetUp puts the default serial back.
    ASSERT_EQ(0, shell("board-layout serial 0123456789ABCDEF"));
    start_board();
    EXPECT_TRUE(has_line(read_lsusb(0x2712).device, "iSerial 3 89ABCDEF"));
}

struct controller_case {
    // File names separated by blanks; the shell splits them into separate arguments of
    // board-layout.
    const char* files;
    uint16_t product_id;
};

class ControllerFile : public BoardTest, public ::testing::WithParamInterface<controller_case> {};

TEST_P(ControllerFile, ChoosesTheProductId) {
    ASSERT_EQ(0, shell(std::string("board-layout controller ") + GetParam().files));
    start_board(GetParam().product_id);
    char id[32];
    std::snprintf(id, sizeof id, "idProduct 0x%04x", GetParam().product_id);
    // The expected id also selects the device, so a board with another id gives an empty view and
    // fails both checks below.
    lsusb_view view = read_lsusb(GetParam().product_id);
    EXPECT_TRUE(has_line(view.device, id));
    EXPECT_TRUE(has_line(view.device, "iProduct 2 Pelko Pro DFU"));
}

// With both files present the board must show 0x2712, the id that 1000480000.usb gives alone.
INSTANTIATE_TEST_SUITE_P(Board, ControllerFile,
                         ::testing::Values(controller_case{"1000480000.usb", 0x2712},
                                           controller_case{"fe980000.usb", 0x2711},
                                           controller_case{"1000480000.usb fe980000.usb", 0x2712}));

} // namespace
