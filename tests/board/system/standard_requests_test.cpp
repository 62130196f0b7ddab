// Standard requests over the real link: string descriptors, stalls as the host sees them, the
// interface requests, requests 32 and 34, and configuration cycles.
#include <libusb-1.0/libusb.h>

#include "board_support.h"

namespace {

// libusb reports a stalled control transfer as this code, while a timeout or a vanished device
// gives a different one, so comparing with it tells a refusal from a dead link.
constexpr int STALLED = LIBUSB_ERROR_PIPE;

// The first byte is the length of the whole descriptor and 3 is the string type; each character
// then takes two bytes, low byte first. "Orlix B.V." has 10 characters and so starts with 22. The
// text must be ASCII and at most 126 characters, or the one-byte length wraps.
std::vector<uint8_t> string_descriptor(const std::string& text) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text)
        bytes.insert(bytes.end(), {static_cast<uint8_t>(c), 0});
    return bytes;
}

// The first byte is the total length, 18. Byte 16 holds the vendor code, which
// OsDescriptorsAsWindowsAsksForThem takes out of the reply for its further requests.
const std::vector<uint8_t> os_string_descriptor = {0x12, 0x03, 0x4D, 0x00, 0x53, 0x00, 0x46, 0x00, 0x54,
                                                   0x00, 0x31, 0x00, 0x30, 0x00, 0x30, 0x00, 0xCD, 0x00};

// n must not exceed bytes.size(), since the iterator arithmetic is unchecked.
std::vector<uint8_t> first(const std::vector<uint8_t>& bytes, size_t n) {
    return {bytes.begin(), bytes.begin() + n};
}

struct string_case {
    uint8_t index;
    uint16_t length;               // wLength
    std::vector<uint8_t> expected; // empty: the host sees a stall
};

// The serial is read from the board under test, and string 3 is expected to leave out its first 8
// characters. Where wLength is shorter than the descriptor, the reply is cut but its length byte
// still gives the full size: "Pelko Pro DFU" asked with wLength 4 gives 28, 3, 'P', 0.
std::vector<string_case> string_cases() {
    std::string serial = board_soc_serial().substr(8);
    return {
        {0, 255, {4, 3, 0x09, 0x04}},
        {1, 255, string_descriptor("Orlix B.V.")},
        {2, 255, string_descriptor("Pelko Pro DFU")},
        {3, 255, string_descriptor(serial)},
        {4, 255, string_descriptor("High speed configuration")},
        {5, 255, string_descriptor("Low speed configuration")},
        {6, 255, string_descriptor("Custom interface")},
        {2, 4, first(string_descriptor("Pelko Pro DFU"), 4)},
        {3, 2, {18, 3}},
        {0xEE, 255, os_string_descriptor},
        {0xEE, 18, os_string_descriptor},
        {0xEE, 2, {0x12, 0x03}},
        {0xEE, 1, {0x12}},
        {7, 255, {}},
        {200, 255, {}},
    };
}

class StandardRequests : public LinkedBoardTest {
  protected:
    // A vendor request that must work: the link is alive after whatever came before.
    void expect_link_answers() {
        std::vector<uint8_t> reply;
        std::string detail;
        EXPECT_EQ(PELKO_OK, run_vendor_request(&link_, ORLIX_GET_VERSION,
                                               make_vendor_request(ORLIX_GET_VERSION), &reply, &detail))
            << detail;
    }
};

TEST_F(StandardRequests, StringDescriptorsAndStalls) {
    for (const auto& c : string_cases()) {
        std::vector<uint8_t> reply;
        // The high byte of wValue is the descriptor type, 3 for a string, and the low byte its
        // index, so string 2 is asked for as 0x0302. 0x0409 is the language that string 0
        // announces as the bytes 09 04.
        int result = control_in(&link_, 0x80, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                static_cast<uint16_t>(0x0300 | c.index), 0x0409, c.length, &reply);
        SCOPED_TRACE("string " + std::to_string(c.index) + " wLength " + std::to_string(c.length));
        if (c.expected.empty()) {
            EXPECT_EQ(STALLED, result);
        } else {
            EXPECT_EQ(static_cast<int>(c.expected.size()), result);
            EXPECT_EQ(c.expected, reply);
        }
    }
    // The last case is a stall, so this also shows that a refused string leaves the control
    // endpoint usable.
    expect_link_answers();
}

TEST_F(StandardRequests, RefusedRequestsAreStallsAndTheNextRequestIsServed) {
    struct refused {
        uint8_t request_type, request;
        uint16_t value;
    };
    // All of these have the IN bit 0x80 set. The other bits of the type choose who is asked: 0x80
    // is a standard request to the device, 0x81 one to the interface, 0xC0 a vendor request to the
    // device.
    const refused requests[] = {
        {0x81, LIBUSB_REQUEST_GET_DESCRIPTOR, 0x0302}, // a string asked of the interface
        {0x80, 13, 0},                                 // a standard request the board has no answer for
        {0xE0, 1, 0},                                  // reserved type
        {0xC0, 0x00, 2},                               // a range list of no known form
        {0xC0, 0x0D, 0},
        {0xC0, ORLIX_GET_STATUS, 3},   // a status record the board does not have
        {0xC0, ORLIX_START_DIGEST, 0}, // a digest of 0 bytes
        {0xC0, 0x10, 0},
        {0xC0, PELKO_OS_VENDOR_CODE, 0},
    };
    for (const auto& r : requests) {
        std::vector<uint8_t> reply;
        EXPECT_EQ(STALLED, control_in(&link_, r.request_type, r.request, r.value, 0, 64, &reply))
            << "type " << int(r.request_type) << " request " << int(r.request);
        // Asked after each refusal, so a link broken by one request shows in that round and not
        // only after the later ones.
        expect_link_answers();
    }
    EXPECT_NE(std::string::npos, daemon_stderr().find("Stalled\n"));
}

// The OS descriptors asked for as Windows asks: the OS string descriptor for the vendor code, then
// each descriptor's header for its length, then the whole. Expected bytes as the layout gives them.
TEST_F(StandardRequests, OsDescriptorsAsWindowsAsksForThem) {
    std::vector<uint8_t> reply;
    ASSERT_EQ(18, control_in(&link_, 0x80, LIBUSB_REQUEST_GET_DESCRIPTOR, 0x03EE, 0, 255, &reply));
    const uint8_t vendor_code = reply[16];
    // An assertion that ends the test, because the requests below use this code as their request
    // number.
    ASSERT_EQ(PELKO_OS_VENDOR_CODE, vendor_code);

    // nuls counts terminating characters of two bytes each: one ends a plain string, two end a
    // list of strings.
    auto utf16le = [](const std::string& text, size_t nuls) {
        std::vector<uint8_t> bytes;
        for (char c : text)
            bytes.insert(bytes.end(), {static_cast<uint8_t>(c), 0});
        bytes.insert(bytes.end(), 2 * nuls, 0);
        return bytes;
    };
    // 16 bytes of header and 24 of function section make the 40 in the first byte.
    const std::vector<uint8_t> compat_id = {
        40, 0, 0,   0,   0x00, 0x01, 4,   0,   1, 0, 0, 0, 0, 0, 0, 0,       // header
        0,  1, 'W', 'I', 'N',  'U',  'S', 'B', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // function section
        0,  0, 0,   0,   0,    0,
    };
    // The lengths have to agree with what is appended below. The name takes 42 bytes (20
    // characters and one NUL) and the GUID list 80 (38 characters and two NULs). The section is 4
    // + 4 + 2 + 42 + 4 + 80 = 136 bytes, and the header's 10 make 146.
    std::vector<uint8_t> properties = {146, 0, 0, 0, 0x00, 0x01, 5, 0, 1,  0, // header
                                       136, 0, 0, 0, 7,    0,    0, 0, 42, 0};
    const auto name = utf16le("DeviceInterfaceGUIDs", 1);
    const auto guid = utf16le("{4764e16f-f7dc-47a0-a2cd-eb522dceb550}", 2);
    properties.insert(properties.end(), name.begin(), name.end());
    properties.insert(properties.end(), {80, 0, 0, 0});
    properties.insert(properties.end(), guid.begin(), guid.end());

    struct {
        uint8_t request_type;
        uint16_t index, header_length;
        const std::vector<uint8_t>& expected;
    } descriptors[] = {{0xC0, 4, 16, compat_id}, {0xC1, 5, 10, properties}};
    for (const auto& d : descriptors) {
        SCOPED_TRACE("wIndex " + std::to_string(d.index));
        ASSERT_EQ(d.header_length,
                  control_in(&link_, d.request_type, vendor_code, 0, d.index, d.header_length, &reply));
        EXPECT_EQ(first(d.expected, d.header_length), reply);
        // The length is stored low byte first. Its lower two bytes are enough here, as the totals
        // are 40 and 146 and wLength has only 16 bits.
        const uint16_t total = static_cast<uint16_t>(reply[0] | reply[1] << 8);
        ASSERT_EQ(static_cast<int>(d.expected.size()),
                  control_in(&link_, d.request_type, vendor_code, 0, d.index, total, &reply));
        EXPECT_EQ(d.expected, reply);
    }
    // Another interface, or the compat ID asked of the interface, is refused as before.
    EXPECT_EQ(STALLED, control_in(&link_, 0xC1, vendor_code, 0x0100, 5, 10, &reply));
    EXPECT_EQ(STALLED, control_in(&link_, 0xC1, vendor_code, 0, 4, 16, &reply));
    EXPECT_NE(std::string::npos, daemon_stderr().find("Extended compat ID write result= [40]\n"));
    EXPECT_NE(std::string::npos, daemon_stderr().find("Extended properties write result= [146]\n"));
    expect_link_answers();
}

TEST_F(StandardRequests, InterfaceRequestsAndRequests32And34) {
    struct answered {
        uint8_t request_type, request;
        uint16_t length;
        std::vector<uint8_t> expected;
    };
    // Requests 32 and 34 must give the same four zero bytes as class requests to the interface
    // (0xA1) and as standard requests to the device (0x80).
    const answered requests[] = {
        {0x81, LIBUSB_REQUEST_GET_INTERFACE, 1, {0}}, {0xA1, PELKO_REQUEST_32, 4, {0, 0, 0, 0}},
        {0xA1, PELKO_REQUEST_34, 4, {0, 0, 0, 0}},    {0x80, PELKO_REQUEST_32, 4, {0, 0, 0, 0}},
        {0x80, PELKO_REQUEST_34, 4, {0, 0, 0, 0}},
    };
    for (const auto& r : requests) {
        std::vector<uint8_t> reply;
        EXPECT_EQ(static_cast<int>(r.length),
                  control_in(&link_, r.request_type, r.request, 0, 0, r.length, &reply))
            << "type " << int(r.request_type) << " request " << int(r.request);
        EXPECT_EQ(r.expected, reply);
    }
    // SET_INTERFACE resets both bulk endpoints; the board answers it and moves images afterwards.
    EXPECT_EQ(LIBUSB_SUCCESS, libusb_set_interface_alt_setting(link_.handle, 0, 0));
    EXPECT_NE(std::string::npos, daemon_stdout().find("SET_INTERFACE\n"));
    // 70000 is no multiple of 64 or 512, so the image ends in a short packet at full and at high
    // speed.
    upload_and_check(&link_, random_bytes(70000, 1));
    std::vector<uint8_t> back;
    EXPECT_EQ(PELKO_OK, download(&link_, 70000, &back));
    // The same size and seed must give the same bytes again, so the image need not be kept.
    EXPECT_EQ("", describe_difference(random_bytes(70000, 1), back));
}

TEST_F(StandardRequests, ConfigurationCyclesLeaveAWorkingLink) {
    const auto image = random_bytes(300000, 2);
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // The interface is released first because libusb refuses to change the configuration while
        // one is claimed. Configuration 0 takes the device out of its configured state, and the
        // interface has to be claimed again after configuration 1 is set.
        ASSERT_EQ(LIBUSB_SUCCESS, libusb_release_interface(link_.handle, 0));
        ASSERT_EQ(LIBUSB_SUCCESS, libusb_set_configuration(link_.handle, 0));
        ASSERT_EQ(LIBUSB_SUCCESS, libusb_set_configuration(link_.handle, 1));
        ASSERT_EQ(LIBUSB_SUCCESS, libusb_claim_interface(link_.handle, 0));
        upload_and_check(&link_, image);
        std::vector<uint8_t> back;
        EXPECT_EQ(PELKO_OK, download(&link_, image.size(), &back));
        EXPECT_EQ("", describe_difference(image, back));
    }
    // One line is expected for each of the three cycles.
    EXPECT_TRUE(wait_stdout_count("Disable threads\n", 3, 1000));
    EXPECT_TRUE(daemon_running());
}

} // namespace
