// Every vendor operation over the real link, through the host library (reply bytes exact) and the
// host tool, with the board's tools behaving normally, failing, silent, verbose or not starting.
#include <fcntl.h>
#include <libusb-1.0/libusb.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "board_support.h"

namespace {

// A reply record: the operation, three zero bytes, then `payload` zero-filled to `length` bytes.
std::vector<uint8_t> reply_record(unsigned operation, const std::string& payload, size_t length) {
    // Starting from zeros gives the three bytes after the operation, and everything past the
    // payload, the value the board is expected to send there.
    std::vector<uint8_t> bytes(length, 0);
    bytes[0] = static_cast<uint8_t>(operation);
    // A payload longer than the record is cut to fit, and a shorter one keeps the zero fill.
    // "0x010x020x01" with length 17 takes bytes 4 to 15 and leaves byte 16 as its terminator.
    // `length` must be at least PELKO_REPLY_HEADER, because the unsigned subtraction would
    // otherwise wrap.
    std::copy_n(payload.begin(), std::min(payload.size(), length - PELKO_REPLY_HEADER), bytes.begin() + 4);
    return bytes;
}

// Asks the kernel for the card's size in bytes, so the expected reply fits whatever card the board
// carries. If the device can't be opened or queried the text is "0".
std::string flash_size_text() {
    int fd = open("/dev/mmcblk0", O_RDONLY);
    uint64_t size = 0;
    if (fd >= 0) {
        ioctl(fd, BLKGETSIZE64, &size);
        close(fd);
    }
    return std::to_string(size);
}

struct vendor_case {
    // Becomes the last part of the gtest name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    unsigned operation;
    const char* tool; // the stand-in behind the operation, or nullptr
    // Read only when `tool` is set.
    const char* mode;
    // The whole reply, header included. It is compared as a vector, so a wrong length fails as
    // well as a wrong byte.
    std::vector<uint8_t> expected;
    std::string expected_call; // what the stand-in records, empty for none
};

// Stops after 100 characters, three into its fourth line: the reply carries only the start of what
// a verbose tool prints.
const std::string verbose_led =
    "bridge: /dev/ttyAMA1 at 115200 baud\nbridge: firmware 2.3.1\nbridge: sending animation breathe_red\nbri";

// Failure shows differently by operation: the eMMC reply shrinks to 5 bytes, the header and one
// zero, while the serial and LED replies keep their full length and are all zeros after the
// header. Rows whose tool fails or cannot start still expect its call to be recorded. The explicit
// lengths in std::string("v1.4", 5) and the like count the terminator, which the zero fill would
// supply anyway.
std::vector<vendor_case> vendor_cases() {
    const std::string led_call = BRIDGE_CALL + "set_ledring ";
    const size_t led_length = PELKO_REPLY_HEADER + PELKO_LED_RESULT_BYTES;
    const size_t serial_length = PELKO_REPLY_HEADER + PELKO_SERIAL_BYTES;
    return {
        {"Version", ORLIX_GET_VERSION, nullptr, "", reply_record(1, std::string("v1.4", 5), 24), ""},
        {"FlashSize", ORLIX_GET_FLASHSIZE, nullptr, "", reply_record(2, flash_size_text(), 24), ""},
        {"EmmcHealth", ORLIX_GET_EMMC_PROPERTIES, "mmc", "normal", reply_record(3, "0x010x020x01", 17),
         "mmc extcsd read /dev/mmcblk0"},
        {"EmmcHealthVerbose", ORLIX_GET_EMMC_PROPERTIES, "mmc", "verbose",
         reply_record(3, "0x010x020x01", 17), "mmc extcsd read /dev/mmcblk0"},
        {"EmmcHealthFailing", ORLIX_GET_EMMC_PROPERTIES, "mmc", "fail", reply_record(3, "", 5),
         "mmc extcsd read /dev/mmcblk0"},
        {"EmmcHealthSilent", ORLIX_GET_EMMC_PROPERTIES, "mmc", "silent", reply_record(3, "", 5),
         "mmc extcsd read /dev/mmcblk0"},
        {"EmmcHealthCannotStart", ORLIX_GET_EMMC_PROPERTIES, "mmc", "cannot-start", reply_record(3, "", 5),
         "mmc extcsd read /dev/mmcblk0"},
        {"BridgeSerial", ORLIX_GET_SERIAL, "pelko-bridge-cli", "normal",
         reply_record(4, "PBX-2306-0415-7731\n", serial_length), BRIDGE_CALL + "get_serial"},
        {"BridgeSerialVerbose", ORLIX_GET_SERIAL, "pelko-bridge-cli", "verbose",
         reply_record(4, "bridge: /dev/ttyAMA1 at 115200 baud", serial_length), BRIDGE_CALL + "get_serial"},
        {"BridgeSerialFailing", ORLIX_GET_SERIAL, "pelko-bridge-cli", "fail",
         reply_record(4, "", serial_length), BRIDGE_CALL + "get_serial"},
        {"BridgeSerialCannotStart", ORLIX_GET_SERIAL, "pelko-bridge-cli", "cannot-start",
         reply_record(4, "", serial_length), BRIDGE_CALL + "get_serial"},
        {"LedBreatheOrange", ORLIX_LED_BREATHE_ORANGE, "pelko-bridge-cli", "normal",
         reply_record(5, "ledring breathe_orange ok\n", led_length), led_call + "breathe_orange"},
        {"LedRotateOrange", ORLIX_LED_ROTATE_ORANGE, "pelko-bridge-cli", "normal",
         reply_record(6, "ledring rotate_orange ok\n", led_length), led_call + "rotate_orange"},
        {"LedBreatheRed", ORLIX_LED_BREATHE_RED, "pelko-bridge-cli", "normal",
         reply_record(7, "ledring breathe_red ok\n", led_length), led_call + "breathe_red"},
        {"LedVerbose", ORLIX_LED_BREATHE_RED, "pelko-bridge-cli", "verbose",
         reply_record(7, verbose_led, led_length), led_call + "breathe_red"},
        {"LedFailing", ORLIX_LED_ROTATE_ORANGE, "pelko-bridge-cli", "fail", reply_record(6, "", led_length),
         led_call + "rotate_orange"},
        {"LedSilent", ORLIX_LED_BREATHE_ORANGE, "pelko-bridge-cli", "silent", reply_record(5, "", led_length),
         led_call + "breathe_orange"},
        {"WriteFirmware", ORLIX_WRITE_FIRMWARE, nullptr, "", reply_record(8, std::string("Error", 6), 24),
         ""},
        {"ReadFirmware", ORLIX_READ_FIRMWARE, nullptr, "", reply_record(9, std::string("Error", 6), 24), ""},
        {"Reboot", ORLIX_REBOOT, "reboot", "normal", reply_record(10, "", 4), "reboot "},
        {"Shutdown", ORLIX_SHUTDOWN, "shutdown", "normal", reply_record(11, "", 4), "shutdown "},
    };
}

class VendorOperation : public BoardTest, public ::testing::WithParamInterface<vendor_case> {};

TEST_P(VendorOperation, ReplyIsByteExactAndTheToolRan) {
    const auto& c = GetParam();
    if (c.tool != nullptr) set_standin_mode(c.tool, c.mode);
    start_board();
    board_link link{};
    open_link(&link);
    std::vector<uint8_t> reply;
    std::string detail;
    vendor_request request =
        c.operation == ORLIX_READ_FIRMWARE ? make_read_firmware_request(0) : make_vendor_request(c.operation);
    // The checks are EXPECT, not ASSERT, so a failed request still gets its link closed and its
    // tool calls compared.
    EXPECT_EQ(PELKO_OK, run_vendor_request(&link, c.operation, request, &reply, &detail)) << detail;
    EXPECT_EQ(c.expected, reply);
    close_board(&link);
    std::vector<std::string> expected_calls;
    if (!c.expected_call.empty()) expected_calls.push_back(c.expected_call);
    EXPECT_EQ(expected_calls, wait_standin_calls(expected_calls.size()));
    EXPECT_TRUE(daemon_running());
}

// Names each test after its row instead of its index, as in
// Board/VendorOperation.ReplyIsByteExactAndTheToolRan/FlashSize.
INSTANTIATE_TEST_SUITE_P(Board, VendorOperation, ::testing::ValuesIn(vendor_cases()),
                         [](const auto& test) { return std::string(test.param.name); });

class VendorRequests : public BoardTest {};

// The board replies before it runs the command: with the command held, the host has its reply.
TEST_F(VendorRequests, RebootAndShutdownRunAfterTheReply) {
    for (unsigned operation : {ORLIX_REBOOT, ORLIX_SHUTDOWN}) {
        const std::string tool = operation == ORLIX_REBOOT ? "reboot" : "shutdown";
        SCOPED_TRACE(tool);
        set_standin_mode(tool, "hold");
        if (!daemon_running()) start_board();
        board_link link{};
        open_link(&link);
        std::vector<uint8_t> reply;
        std::string detail;
        EXPECT_EQ(PELKO_OK,
                  run_vendor_request(&link, operation, make_vendor_request(operation), &reply, &detail))
            << detail;
        EXPECT_EQ(reply_record(operation, "", 4), reply);
        // The record is the tool's name, a space and its arguments; there are none here, hence the
        // trailing space.
        EXPECT_EQ(std::vector<std::string>{tool + " "}, wait_standin_calls(1));
        release_standin(tool);
        close_board(&link);
        // The count runs over the daemon's whole output, so the shutdown round expects 2, its own
        // line and the one from reboot.
        ASSERT_TRUE(wait_stdout_count("Vendor request\n", operation == ORLIX_REBOOT ? 1 : 2, 1000));
        // Clears the record, or the next round would find the reboot call ahead of its own.
        shell("rm -f /run/standin/calls");
    }
    EXPECT_TRUE(daemon_running());
}

// A tool that never ends (a stuck serial port) is ended at the board's limit, well before the host
// gives up: the reply is the one for a tool that cannot start, and the next request is served.
TEST_F(VendorRequests, HeldToolEndsAtTheLimit) {
    const size_t led_length = PELKO_REPLY_HEADER + PELKO_LED_RESULT_BYTES;
    struct {
        unsigned operation;
        const char* tool;
        std::vector<uint8_t> failed;
        std::string command;
    } const cases[] = {
        {ORLIX_GET_EMMC_PROPERTIES, "mmc", reply_record(3, "", 5),
         "mmc extcsd read /dev/mmcblk0 | grep EXT_CSD"},
        {ORLIX_GET_SERIAL, "pelko-bridge-cli", reply_record(4, "", PELKO_REPLY_HEADER + PELKO_SERIAL_BYTES),
         "/usr/sbin/" + BRIDGE_CALL + "get_serial"},
        {ORLIX_LED_BREATHE_RED, "pelko-bridge-cli",
         reply_record(7, std::string("Failed to run command", 22), led_length),
         "/usr/sbin/" + BRIDGE_CALL + "set_ledring breathe_red"},
    };
    start_board();
    board_link link{};
    open_link(&link);
    // The record is not cleared between rows, so the total must read 1, 2, 3. A retried command
    // would break it, while the version requests in between run no tool.
    size_t ended = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        set_standin_mode(c.tool, "hold");
        std::vector<uint8_t> reply;
        std::string detail;
        EXPECT_EQ(PELKO_OK,
                  run_vendor_request(&link, c.operation, make_vendor_request(c.operation), &reply, &detail))
            << detail;
        EXPECT_EQ(c.failed, reply);
        // Each row's command text is different, so its log line must appear once even though one
        // daemon serves all three.
        EXPECT_TRUE(wait_stderr_count("Command still running after 5000 ms, ended: " + c.command +
                                          "\nFailed to run command\n",
                                      1, 1000));
        EXPECT_EQ(++ended, standin_calls().size());
        // Sent over the same link, with the tool still set to hold, to show that the ended command
        // left the control endpoint usable.
        EXPECT_EQ(PELKO_OK, run_vendor_request(&link, ORLIX_GET_VERSION,
                                               make_vendor_request(ORLIX_GET_VERSION), &reply, &detail))
            << detail;
        EXPECT_EQ(reply_record(1, std::string("v1.4", 5), 24), reply);
        set_standin_mode(c.tool, "normal");
    }
    close_board(&link);
    // Nothing of the held tools is left running.
    EXPECT_EQ("", shell_output("ps -o pid,args | grep -e pelko-bridge-cli -e 'mmc extcsd' | grep -v grep"));
}

TEST_F(VendorRequests, OperationIsTheLowNibbleOfTheRequest) {
    start_board();
    board_link link{};
    open_link(&link);
    std::vector<uint8_t> reply;
    // 0x11 has low nibble 1, the version request, and a high nibble the board must ignore. 0xC0
    // marks a device-to-host vendor request. Asking for 255 bytes shows that the board sets the
    // length of 24.
    EXPECT_EQ(24, control_in(&link, 0xC0, 0x11, 0, 0, 255, &reply));
    EXPECT_EQ(reply_record(1, std::string("v1.4", 5), 24), reply);
    close_board(&link);
}

// The board without its card: the flash size reply says the device could not be opened.
class WithoutTheCard : public BoardTest {
  protected:
    // The device node is renamed before the test body starts the daemon, so the daemon never sees
    // the card.
    void SetUp() override {
        BoardTest::SetUp();
        ASSERT_EQ(0, shell("mv /dev/mmcblk0 /dev/mmcblk0.away"));
    }
    // Undoes SetUp in reverse order. EXPECT lets the base class clean up even if the rename fails;
    // a node left away would turn later flash size replies into "-1".
    void TearDown() override {
        EXPECT_EQ(0, shell("mv /dev/mmcblk0.away /dev/mmcblk0"));
        BoardTest::TearDown();
    }
};

TEST_F(WithoutTheCard, FlashSizeIsMinusOne) {
    start_board();
    board_link link{};
    open_link(&link);
    std::vector<uint8_t> reply;
    std::string detail;
    // The request itself succeeds; the failure travels only in the text of the reply.
    EXPECT_EQ(PELKO_OK, run_vendor_request(&link, ORLIX_GET_FLASHSIZE,
                                           make_vendor_request(ORLIX_GET_FLASHSIZE), &reply, &detail));
    // Byte 0 is 2, bytes 4 and 5 are '-' and '1', and the 18 bytes after them are zero.
    EXPECT_EQ(reply_record(2, "-1", 24), reply);
    close_board(&link);
}

} // namespace
