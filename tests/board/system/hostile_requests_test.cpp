// Control requests a hostile or careless host may send, over the real link: host-to-device requests
// with a data stage of every type and recipient, odd lengths, configuration values with high bits.
// After each the board must still answer the version request; at the end it still moves an image
// byte for byte, and the reboot command ran once per reboot request, never from request data.
#include <libusb-1.0/libusb.h>
#include <linux/usb/gadgetfs.h>

#include <signal.h>

#include <cstring>
#include <iostream>

#include "board_support.h"

namespace {

struct request_shape {
    uint8_t request_type, request;
    uint16_t value, index;
    std::vector<uint16_t> lengths; // wLength values tried, each with a data stage of that size
};

constexpr uint8_t OUT_ = LIBUSB_ENDPOINT_OUT;
constexpr uint8_t IN_ = LIBUSB_ENDPOINT_IN;
constexpr uint8_t STD = LIBUSB_REQUEST_TYPE_STANDARD, CLASS = LIBUSB_REQUEST_TYPE_CLASS,
                  VENDOR = LIBUSB_REQUEST_TYPE_VENDOR, RESERVED = LIBUSB_REQUEST_TYPE_RESERVED;
constexpr uint8_t DEV = LIBUSB_RECIPIENT_DEVICE, INTF = LIBUSB_RECIPIENT_INTERFACE,
                  EP = LIBUSB_RECIPIENT_ENDPOINT, OTHER = LIBUSB_RECIPIENT_OTHER;

const std::vector<uint16_t> DATA_LENGTHS = {1, 12, 60, 255, 256};
const std::vector<uint16_t> LONG_LENGTHS = {257, 4096}; // past what gadgetfs takes on ep0

// Host-to-device requests with a data stage, one of each kind the board meets.
std::vector<request_shape> out_shapes() {
    return {
        {OUT_ | STD | DEV, LIBUSB_REQUEST_GET_DESCRIPTOR, 0x0302, 0x0409, DATA_LENGTHS},
        {OUT_ | STD | DEV, LIBUSB_REQUEST_SET_DESCRIPTOR, 0x0302, 0x0409, DATA_LENGTHS},
        {OUT_ | STD | INTF, LIBUSB_REQUEST_SET_INTERFACE, 0, 0, DATA_LENGTHS},
        {OUT_ | STD | DEV, LIBUSB_REQUEST_SET_CONFIGURATION, 1, 0, {1, 60}}, // the workers restart
        {OUT_ | STD | DEV, LIBUSB_REQUEST_SET_CONFIGURATION, 0x0101, 0, {4}},
        {OUT_ | STD | INTF, LIBUSB_REQUEST_GET_INTERFACE, 0, 0, {1, 60}},
        {OUT_ | STD | EP, 13, 0, PELKO_EP_BULK_IN, {1, 60}},
        {OUT_ | STD | OTHER, 32, 0, 0, {4, 60}},
        {OUT_ | STD | DEV, 34, 0, 0, {4, 60}},
        {OUT_ | CLASS | INTF, 32, 0, 0, DATA_LENGTHS},
        {OUT_ | CLASS | INTF, LIBUSB_REQUEST_SET_CONFIGURATION, 1, 0, {1, 60}},
        {OUT_ | CLASS | EP, 0x09, 0x0200, PELKO_EP_BULK_OUT, {8, 60}},
        {OUT_ | VENDOR | DEV, ORLIX_GET_VERSION, 0, 0, DATA_LENGTHS},
        {OUT_ | VENDOR | INTF, ORLIX_GET_SERIAL, 0, 0, {1, 60}},
        {OUT_ | VENDOR | DEV, ORLIX_LED_BREATHE_RED, 0, 0, {1, 60}},
        {OUT_ | VENDOR | DEV, ORLIX_READ_FIRMWARE, 0, 0, {12, 60}},
        {OUT_ | VENDOR | DEV, ORLIX_WRITE_FIRMWARE, 0, 0, {12, 60}},
        {OUT_ | VENDOR | DEV, 0x00, 0, 0, {1, 60}},
        {OUT_ | VENDOR | OTHER, 0x0F, 0, 0, {60, 255}},
        {OUT_ | VENDOR | DEV, PELKO_OS_VENDOR_CODE, 0, 4, {16}},
        {OUT_ | RESERVED | DEV, 1, 0, 0, {1, 60, 256}},
        {OUT_ | STD | DEV, LIBUSB_REQUEST_GET_DESCRIPTOR, 0x0302, 0x0409, LONG_LENGTHS},
        {OUT_ | VENDOR | DEV, ORLIX_GET_VERSION, 0, 0, LONG_LENGTHS},
    };
}

// Data stage bytes that read as gadgetfs SETUP event records asking for a reboot: a board that takes
// request data for events reboots.
std::vector<uint8_t> reboot_events(size_t length) {
    usb_gadgetfs_event event{};
    event.u.setup = {IN_ | VENDOR | DEV, ORLIX_REBOOT, 0, 0, 4};
    event.type = GADGETFS_SETUP;
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; i++)
        bytes[i] = reinterpret_cast<const uint8_t*>(&event)[i % sizeof event];
    return bytes;
}

class HostileRequests : public LinkedBoardTest {
  protected:
    // One request; its outcome (bytes moved or libusb error) is printed for the record.
    int send(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
        std::vector<uint8_t> data = (type & IN_) ? std::vector<uint8_t>(length) : reboot_events(length);
        int result =
            libusb_control_transfer(link_.handle, type, request, value, index, data.data(), length, 2000);
        std::cout << "shape " << std::hex << int(type) << " " << int(request) << " " << value << " " << index
                  << std::dec << " wLength " << length << ": "
                  << (result < 0 ? libusb_error_name(result) : std::to_string(result)) << std::endl;
        return result;
    }
    // The board answers the version request with the exact reply.
    void expect_version(const std::string& after) {
        std::vector<uint8_t> reply;
        std::string detail;
        EXPECT_EQ(PELKO_OK, run_vendor_request(&link_, ORLIX_GET_VERSION,
                                               make_vendor_request(ORLIX_GET_VERSION), &reply, &detail))
            << "after " << after << ": " << detail;
    }
    // Times `text` stands in the daemon's log, both streams.
    size_t logged(const std::string& text) {
        std::string log = daemon_stdout() + daemon_stderr();
        size_t found = 0;
        for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1))
            found++;
        return found;
    }
    bool wait_until_logged(const std::string& text, size_t count) {
        for (int waited = 0; waited < 5000; waited += 20) {
            if (logged(text) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void expect_image_moves(uint64_t seed) {
        const auto image = random_bytes(200000, seed);
        upload_and_check(&link_, image);
        std::vector<uint8_t> back;
        EXPECT_EQ(PELKO_OK, download(&link_, image.size(), &back));
        EXPECT_EQ("", describe_difference(image, back));
    }
};

// gadgetfs ends such a request on the bus before the board reads it, and drops its event when the
// next request comes first: each case waits until the board has taken the data stage (gadgetfs
// itself stalls one longer than 256 bytes).
TEST_F(HostileRequests, OutRequestsWithADataStageLeaveTheBoardServing) {
    size_t taken = 0;
    for (const request_shape& shape : out_shapes()) {
        for (uint16_t length : shape.lengths) {
            send(shape.request_type, shape.request, shape.value, shape.index, length);
            if (length <= 256) {
                EXPECT_TRUE(wait_stdout_count("Data stage: ", ++taken, 3000)) << "wLength " << length;
            }
            expect_version("type " + std::to_string(shape.request_type) + " request " +
                           std::to_string(shape.request) + " wLength " + std::to_string(length));
            ASSERT_TRUE(daemon_running());
        }
    }
    // The only reboot asked for was none: every reboot-looking byte came in a data stage.
    for (const std::string& call : standin_calls())
        EXPECT_NE(0u, call.rfind("reboot", 0)) << call;
    // The workers still serve: a configuration request in the table stopped nothing for good.
    expect_image_moves(3);
}

TEST_F(HostileRequests, RebootWithADataStageRunsOnce) {
    size_t sent = 0;
    for (uint16_t length : {4, 60}) {
        send(OUT_ | VENDOR | DEV, ORLIX_REBOOT, 0, 0, length);
        EXPECT_TRUE(wait_stdout_count("bRequest: 10\n", ++sent, 3000));
        expect_version("reboot with wLength " + std::to_string(length));
    }
    EXPECT_EQ((std::vector<std::string>{"reboot ", "reboot "}), wait_standin_calls(2));
    EXPECT_EQ(2u, stdout_count("bRequest: 10\n"));
}

// The host gives up on a request while the board is busy with it and sends the next: gadgetfs
// reports the first one aborted and holds the next one open behind it. The board finishes that one
// (a stall for device-to-host, not served then; an ack otherwise, served) and what follows is
// answered. One with a data stage
// has already ended on the bus and gives no sign, so the request after it is the one held open and
// refused: `refused` counts such requests before the board answers again.
TEST_F(HostileRequests, RequestCutOffByTheNextOneLeavesTheBoardServing) {
    struct shape {
        uint8_t type, request;
        uint16_t length;
        int refused;
        const char* handled; // what the board logs once done with it (nothing for a data stage)
    } const next_requests[] = {
        // Host-to-device without data: acknowledged, then served.
        {OUT_ | VENDOR | DEV, ORLIX_GET_VERSION, 0, 0, "ORLIX_GET_VERSION write result= [-1]"},
        {IN_ | VENDOR | DEV, ORLIX_GET_VERSION, 24, 0, "already refused"}, // stalled, not served
        {OUT_ | STD | INTF, LIBUSB_REQUEST_SET_INTERFACE, 0, 0, "SET_INTERFACE\n"},
        {OUT_ | VENDOR | DEV, ORLIX_GET_VERSION, 12, 1, nullptr}, // with a data stage
    };
    size_t held = 0, finished = 0;
    for (const auto& next : next_requests) {
        SCOPED_TRACE("next request " + std::to_string(next.type) + " " + std::to_string(next.request));
        shell("rm -f /run/standin/mmc.release");
        set_standin_mode("mmc", "hold");
        std::vector<uint8_t> reply(255);
        EXPECT_EQ(LIBUSB_ERROR_TIMEOUT,
                  libusb_control_transfer(link_.handle, IN_ | VENDOR | DEV, ORLIX_GET_EMMC_PROPERTIES, 0, 0,
                                          reply.data(), 255, 300));
        held++;
        EXPECT_EQ(held, wait_standin_calls(held).size());
        size_t handled_before = next.handled ? logged(next.handled) : 0;
        std::vector<uint8_t> data(next.length);
        libusb_control_transfer(link_.handle, next.type, next.request, 0, 0, data.data(), next.length, 300);
        release_standin("mmc");
        // Requests sent while the board is still busy with the one held open behind the cut-off one
        // would be cut off in turn: wait until it is done.
        EXPECT_TRUE(wait_until_logged("ORLIX_GET_EMMC_PROPERTIES write result", held));
        if (next.handled) {
            EXPECT_TRUE(wait_until_logged("Finishing a request that cut off the one before", ++finished));
            EXPECT_TRUE(wait_until_logged(next.handled, handled_before + 1));
        }
        for (int i = 0; i < next.refused; i++)
            send(IN_ | VENDOR | DEV, ORLIX_GET_VERSION, 0, 0, 24);
        expect_version("the cut-off request");
        expect_version("the cut-off request, once more");
        ASSERT_TRUE(daemon_running());
    }
    set_standin_mode("mmc", "normal");
    expect_image_moves(6);
}

// SIGUSR1 from outside (the signal the daemon interrupts its workers with) cuts none of the main
// thread's waits: event reads, a probe's output, the pause before workers restart.
TEST_F(HostileRequests, SignalsFromOutsideCutNothingOnTheControlEndpoint) {
    std::atomic<bool> signalling{true};
    std::atomic<int> sent{0};
    std::thread sender([&] {
        while (signalling) {
            if (kill(daemon_pid_, SIGUSR1) == 0) sent++;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    set_standin_mode("mmc", "verbose");
    for (int round = 0; round < 5; round++) {
        expect_version("signals");
        std::vector<uint8_t> reply;
        std::string detail;
        EXPECT_EQ(PELKO_OK,
                  run_vendor_request(&link_, ORLIX_GET_EMMC_PROPERTIES,
                                     make_vendor_request(ORLIX_GET_EMMC_PROPERTIES), &reply, &detail))
            << detail;
        EXPECT_EQ(std::string("0x010x020x01"), std::string(reply.begin() + 4, reply.end() - 1));
        // The same configuration again: the board restarts its workers after a pause.
        EXPECT_EQ(LIBUSB_SUCCESS,
                  libusb_control_transfer(link_.handle, OUT_ | STD | DEV, LIBUSB_REQUEST_SET_CONFIGURATION, 1,
                                          0, nullptr, 0, 2000));
    }
    signalling = false;
    sender.join();
    EXPECT_GT(sent, 100);
    ASSERT_TRUE(daemon_running());
    EXPECT_EQ(std::string::npos, daemon_stderr().find("Read error")) << daemon_stderr();
    expect_image_moves(7);
}

// Odd device-to-host lengths and configuration values whose high byte the kernel ignores.
TEST_F(HostileRequests, OddLengthsAndConfigurationValues) {
    struct shape {
        uint8_t type, request;
        uint16_t value, length;
    } const shapes[] = {
        {IN_ | VENDOR | DEV, ORLIX_GET_VERSION, 0, 0},
        {IN_ | VENDOR | DEV, ORLIX_GET_VERSION, 0, 1},
        {IN_ | VENDOR | DEV, ORLIX_GET_VERSION, 0, 4096},
        {IN_ | STD | DEV, LIBUSB_REQUEST_GET_DESCRIPTOR, 0x0302, 0},
        {IN_ | STD | DEV, LIBUSB_REQUEST_GET_DESCRIPTOR, 0x0302, 4096},
        {IN_ | CLASS | INTF, 32, 0, 0},
        {IN_ | RESERVED | DEV, 6, 0x0302, 0},
        {OUT_ | VENDOR | DEV, ORLIX_GET_VERSION, 0, 0},
        {OUT_ | STD | DEV, LIBUSB_REQUEST_SET_CONFIGURATION, 0x0101, 0},
        {OUT_ | STD | DEV, LIBUSB_REQUEST_SET_CONFIGURATION, 0x0201, 0},
    };
    for (const auto& s : shapes) {
        send(s.type, s.request, s.value, 0, s.length);
        expect_version("type " + std::to_string(s.type) + " request " + std::to_string(s.request));
    }
    // 0x0201 is configuration 1 to the kernel: the board restarted its workers, which serve.
    EXPECT_EQ(std::string::npos, daemon_stderr().find("Unhandled configuration value")) << daemon_stderr();
    expect_image_moves(4);
    // 0x0100 is configuration 0: the workers stop; 1 brings them back.
    send(OUT_ | STD | DEV, LIBUSB_REQUEST_SET_CONFIGURATION, 0x0100, 0, 0);
    EXPECT_TRUE(wait_stdout_count("Disable threads\n", 1, 2000));
    send(OUT_ | STD | DEV, LIBUSB_REQUEST_SET_CONFIGURATION, 1, 0, 0);
    expect_image_moves(5);
    EXPECT_TRUE(daemon_running());
}

} // namespace
