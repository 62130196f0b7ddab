// Other devices share our vendor and product ids: only the service link's interface and strings
// make a board.
#include <gtest/gtest.h>

#include "board_selection.h"
#include "pelko_protocol.h"
#include "service_link_identity.h"

// Decides which USB devices count as boards, first by the shape of their interfaces, then by their
// strings, and last in the selection from a list. A device must have exactly one vendor interface
// with bulk endpoints in both directions, and both strings must match. Descriptors are built by
// hand in libusb's own structures, so no device is needed.
TEST(ServiceLinkIdentity, InterfaceAndStringsDecide) {
    struct {
        const char* name;
        device_shape shape;
        bool ours;
    } shapes[] = {
        {"one vendor interface, bulk 0x81 and 0x01", {1, true, true}, true},
        {"no vendor interface", {0, false, false}, false},
        {"no bulk IN", {1, false, true}, false},
        {"no bulk OUT", {1, true, false}, false},
        {"two vendor interfaces", {2, true, true}, false},
    };
    for (const auto& c : shapes)
        EXPECT_EQ(has_service_link_shape(c.shape), c.ours) << c.name;
    // Both strings have to match in full: the right product from another maker is refused, and so
    // is the right product with one space after it.
    struct {
        const char* manufacturer;
        const char* product;
        bool ours;
    } strings[] = {
        {"Orlix B.V.", "Pelko Pro DFU", true},   {"Orlix B.V.", "Boot ROM", false},
        {"Other maker", "Pelko Pro DFU", false}, {"", "", false},
        {"Orlix B.V.", "Pelko Pro DFU ", false},
    };
    for (const auto& c : strings)
        EXPECT_EQ(has_service_link_strings(c.manufacturer, c.product), c.ours)
            << c.manufacturer << " / " << c.product;
}

// The configuration as libusb gives it: an interface with a second alternate setting is one interface.
TEST(ServiceLinkIdentity, InterfacesAreCountedNotTheirSettings) {
    libusb_endpoint_descriptor endpoints[2] = {};
    endpoints[0].bEndpointAddress = PELKO_EP_BULK_IN;
    endpoints[0].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
    endpoints[1].bEndpointAddress = PELKO_EP_BULK_OUT;
    endpoints[1].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
    libusb_interface_descriptor settings[2] = {};
    for (int a = 0; a < 2; ++a) {
        settings[a].bInterfaceNumber = 0;
        settings[a].bAlternateSetting = uint8_t(a);
        settings[a].bInterfaceClass = PELKO_INTERFACE_CLASS;
        // Only setting 0 has the two bulk endpoints. Setting 1 has none, so the endpoints must be
        // found without setting 1 hiding them or adding a second interface to the count.
        settings[a].bNumEndpoints = a == 0 ? 2 : 0;
        settings[a].endpoint = endpoints;
    }
    // Both entries point at the same settings array; the second exposes only its first setting.
    libusb_interface interfaces[2] = {{settings, 2}, {settings, 1}};
    libusb_config_descriptor config = {};
    config.interface = interfaces;
    struct {
        const char* name;
        uint8_t interfaces;
        unsigned vendor_interfaces;
        bool ours;
    } cases[] = {
        {"one interface with two settings", 1, 1, true},
        {"two interfaces", 2, 2, false},
    };
    for (const auto& c : cases) {
        // The same two interface entries serve both cases, and this count alone decides whether
        // the second is looked at.
        config.bNumInterfaces = c.interfaces;
        int interface_number = -1;
        device_shape shape = config_shape(config, &interface_number);
        EXPECT_EQ(shape.vendor_interfaces, c.vendor_interfaces) << c.name;
        EXPECT_EQ(has_service_link_shape(shape), c.ours) << c.name;
        // Starting from -1 shows that the number was really set. Both entries carry interface
        // number 0, so 0 is expected even where the shape is refused.
        EXPECT_EQ(interface_number, 0) << c.name;
    }
}

TEST(ServiceLinkIdentity, OtherDevicesAreNeverChosen) {
    board_record board{1, "1-1", 0x2712, "high", PELKO_OK, "4A3B2C1D", "Pelko Pro DFU"};
    board_record other{1, "1-2", 0x2711, "high", PELKO_OK, "", "Boot ROM"};
    other.other_device = true;

    std::vector<size_t> chosen;
    std::string detail;
    EXPECT_EQ(select_boards({other}, {"", "", false}, &chosen, &detail), PELKO_ERROR_NO_BOARD);
    EXPECT_EQ(detail, "no board attached");
    // Naming the other device's own port, 1-2, does not get it chosen either.
    EXPECT_EQ(select_boards({other}, {"", "1-2", true}, &chosen, &detail), PELKO_ERROR_NO_BOARD);
    ASSERT_EQ(select_boards({other, board}, {"", "", false}, &chosen, &detail), PELKO_OK);
    // The result holds positions in the list passed in, not bus numbers: the board stands second,
    // so its index is 1.
    EXPECT_EQ(chosen, std::vector<size_t>{1});
}
