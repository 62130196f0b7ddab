// The vendor command protocol as the host sees it on the controller file: reply bytes, stalls, the
// log lines around each reply, and what the firmware operations publish.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "board_paths.h"
#include "capture_output.h"
#include "fake_ep0.h"
#include "image_slot.h"
#include "scoped_board_paths.h"
#include "temp_file.h"
#include "transfer_channel.h"
#include "vendor_protocol.h"

using bytes = std::vector<uint8_t>;

// Builds the expected record: the operation in byte 0, three zero bytes, the payload from byte 4,
// then zeros up to the length. For operation 1 with "v1.4" and 24, that is 4 + 4 bytes and 16
// zeros.
static bytes reply(uint8_t op, const std::string& payload, size_t length) {
    // Never shorter than the payload needs, so no copy can run past the record.
    bytes record(std::max(length, 4 + payload.size()), 0);
    record[0] = op;
    std::copy(payload.begin(), payload.end(), record.begin() + 4);
    return record;
}

// Both 0 (no transfer) and -1 (failed open) are skipped. Resetting to 0 keeps a second call from
// closing a number that has since been given to another file.
static void close_published(std::atomic<int>& descriptor) {
    if (descriptor > 0) close(descriptor);
    descriptor = 0;
}

class VendorProtocol : public testing::Test {
  protected:
    void SetUp() override {
        firmware_ = temp_file_with("abcdef");
        ASSERT_FALSE(firmware_.empty());
        missing_firmware_ = firmware_ + ".missing";
        // The image is missing by default, so a test that needs a real one must point
        // board_paths.firmware at firmware_ itself. The path is a bare pointer into the string,
        // which must not change while it is in use.
        board_paths.firmware = missing_firmware_.c_str();
        board_paths.mmc_device = "/dev/null";
        board_paths.emmc_command = PELKO_TEST_DATA_DIR "/mmc extcsd read /dev/mmcblk0 | grep EXT_CSD";
        board_paths.bridge_serial_command = "printf 'PB-0042\\n'";
        // The pattern name takes the place of %s and echo adds the newline, so the LED replies
        // carry payloads such as "breathe_red\n".
        board_paths.bridge_led_command = "echo %s";
        // Printing to stderr puts the command's output in the same stream as the "write result"
        // line, which lets a test check that the reply came first.
        board_paths.reboot_command = "echo reboot-ran >&2";
        board_paths.shutdown_command = "echo shutdown-ran >&2";
    }
    void TearDown() override {
        // The descriptors are globals that outlive the fixture; left open, they would leak into
        // the next test.
        close_published(fdFirmware);
        close_published(fdRFirmware);
        unlink(firmware_.c_str());
    }

    // Clears the transfer log first, so ep0_log afterwards holds this request's transfers alone.
    // The returned capture covers just the handler call.
    captured_output request(uint8_t bRequestType, uint8_t bRequest, uint16_t wValue = 0, uint16_t wIndex = 0,
                            uint16_t wLength = 255) {
        reset_fake_ep0();
        usb_ctrlrequest setup{bRequestType, bRequest, wValue, wIndex, wLength};
        output_capture capture;
        handle_vendor_request(3, &setup);
        return capture.finish();
    }

    // The one transfer that must end every request: a reply write.
    bytes written_reply() {
        // A missing or different transfer yields an empty result, so the caller's comparison fails
        // instead of indexing an empty log.
        EXPECT_EQ(ep0_log.size(), 1u);
        if (ep0_log.size() != 1 || ep0_log[0].kind != ep0_transfer::WRITE) return {};
        return ep0_log[0].data;
    }

    // As a member it is constructed before SetUp changes board_paths and destroyed after TearDown.
    scoped_board_paths saved_;
    std::string firmware_, missing_firmware_;
};

static bool ends_with(const std::string& text, const std::string& tail) {
    // The size test must come first: with a longer tail the subtraction would wrap and compare
    // would throw.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(VendorProtocol, RepliesOfEveryOperation) {
    // The length column is the whole record with its 4-byte header: operation 3 has 4 + 12 + 1 =
    // 17. Operations 8 and 9 carry "Error" even when the image does open, as the firmware tests
    // below show, so that payload says nothing about success.
    struct {
        uint8_t op;
        std::string payload;
        size_t length;
        std::string log_tail;
    } cases[] = {
        {1, "v1.4", 24, "ORLIX_GET_VERSION write result= [24]\n"},
        {2, "-2", 24, "ORLIX_GET_FLASHSIZE write result= [24]\n"},
        {3, "0x010x020x01", 17, "ORLIX_GET_EMMC_PROPERTIES write result= [17]\n"},
        {4, "PB-0042\n", 39, "ORLIX_GET_SERIAL write result= [39]\n"},
        {5, "breathe_orange\n", 104, "ORLIX_LED_BREATHE_ORANGE write result= [104]\n"},
        {6, "rotate_orange\n", 104, "ORLIX_LED_ROTATE_ORANGE write result= [104]\n"},
        {7, "breathe_red\n", 104, "ORLIX_LED_BREATHE_RED write result= [104]\n"},
        {8, "Error", 24, "ORLIX_WRITE_FIRMWARE write result= [24]\n"},
        {9, "Error", 24, "ORLIX_READ_FIRMWARE write result= [24]\n"},
        // The command runs after the reply and its line, and has ended when the request does.
        {10, "", 4, "ORLIX_REBOOT write result= [4]\nreboot-ran\n"},
        {11, "", 4, "ORLIX_SHUTDOWN write result= [4]\nshutdown-ran\n"},
    };
    for (const auto& c : cases) {
        captured_output log = request(0xC0, c.op);
        EXPECT_EQ(written_reply(), reply(c.op, c.payload, c.length)) << int(c.op);
        EXPECT_EQ(log.out, "Vendor request\nbRequest: " + std::to_string(c.op) + "\n") << int(c.op);
        EXPECT_TRUE(ends_with(log.err, c.log_tail)) << int(c.op) << ": " << log.err;
    }
}

// The command after the reply runs at the limit of the board's tools: what it prints reaches the log
// once it ends, and one that hangs is ended there, so that the control endpoint answers again.
TEST_F(VendorProtocol, RebootAndShutdownCommandsRunWithinTheToolsLimit) {
    board_paths.probe_limit_ms = 100;
    // With exec the shell becomes the sleep, so ending that one process ends the command. What the
    // hanging command printed before it was ended is not expected in the log.
    struct {
        const char* command;
        std::string printed, log_tail;
    } cases[] = {
        {"echo going", "going\n", " write result= [4]\n"},
        {"echo going; exec sleep 30", "",
         " write result= [4]\nCommand still running after 100 ms, ended: echo going; exec sleep 30\n"},
    };
    for (const auto& c : cases) {
        board_paths.reboot_command = board_paths.shutdown_command = c.command;
        for (uint8_t op : {10, 11}) {
            captured_output log = request(0xC0, op);
            EXPECT_EQ(written_reply(), reply(op, "", 4)) << int(op);
            EXPECT_EQ(log.out, "Vendor request\nbRequest: " + std::to_string(op) + "\n" + c.printed)
                << int(op) << " " << c.command;
            EXPECT_TRUE(ends_with(log.err, c.log_tail)) << int(op) << " " << c.command << ": " << log.err;
        }
    }
}

TEST_F(VendorProtocol, UnknownOperationsAreStalled) {
    // Operation 0 names a range list only in one of its forms.
    struct {
        uint8_t bRequestType, bRequest;
        // The number the log should show, which is the low four bits of bRequest: 0x10 gives 0 and
        // 0xFD gives 13.
        int op;
        // A stall is a zero-length transfer against the request's direction: a read when the host
        // expects data (top bit of bRequestType set), a write otherwise.
        ep0_transfer::kind_t stall;
        uint16_t wValue = 0, wIndex = 0;
    } cases[] = {
        {0xC0, 0x0D, 13, ep0_transfer::READ},      {0x40, 0x0F, 15, ep0_transfer::WRITE},
        {0xC0, 0x10, 0, ep0_transfer::READ},       {0x40, 0xFD, 13, ep0_transfer::WRITE},
        {0x40, 0x00, 0, ep0_transfer::WRITE},      {0xC0, 0x00, 0, ep0_transfer::READ, 2, 0},
        {0xC0, 0x00, 0, ep0_transfer::READ, 0, 1}, {0xC0, 0x00, 0, ep0_transfer::READ, 1, 0},
    };
    for (const auto& c : cases) {
        captured_output log =
            request(c.bRequestType, c.bRequest, c.wValue, c.wIndex, c.bRequestType & 0x80 ? 255 : 0);
        // Stops the test here on a wrong count, since the checks below index the first entry.
        ASSERT_EQ(ep0_log.size(), 1u) << int(c.bRequest);
        EXPECT_EQ(ep0_log[0].kind, c.stall) << int(c.bRequest);
        EXPECT_EQ(ep0_log[0].length, 0u) << int(c.bRequest);
        EXPECT_EQ(log.out, "Vendor request\nbRequest: " + std::to_string(c.op) + "\n") << int(c.bRequest);
        EXPECT_EQ(log.err, "Stalled\n") << int(c.bRequest);
    }
}

TEST_F(VendorProtocol, DirectionWLengthAndHighBitsDoNotChangeTheReply) {
    // The rows vary the direction and recipient bits, and the high half of bRequest: 0x11 and 0xF1
    // both mean operation 1. The full 24 bytes are written even when wLength is 1 or 0.
    struct {
        uint8_t bRequestType, bRequest;
        uint16_t wLength;
    } cases[] = {{0xC0, 0x01, 24}, {0x40, 0x01, 0}, {0xC1, 0x01, 1}, {0xC0, 0x11, 255}, {0x42, 0xF1, 0}};
    for (const auto& c : cases) {
        captured_output log = request(c.bRequestType, c.bRequest, 0x1234, 0x5678, c.wLength);
        EXPECT_EQ(written_reply(), reply(1, "v1.4", 24)) << int(c.bRequestType) << " " << int(c.bRequest);
        EXPECT_EQ(log.out, "Vendor request\nbRequest: 1\n");
        EXPECT_EQ(log.err, "ORLIX_GET_VERSION write result= [24]\n");
    }
}

TEST_F(VendorProtocol, ReadFirmwarePublishesTheRequestedLength) {
    board_paths.firmware = firmware_.c_str();
    // The length has 36 bits: the high half of bRequest on top, then wValue, then wIndex. So 0x09
    // with 1 and 2 gives 65536 + 2 = 65538, and 0x19 with zeros gives 1 << 32.
    struct {
        uint8_t bRequest;
        uint16_t wValue, wIndex;
        uint64_t length;
    } cases[] = {
        {0x09, 0, 0, 0},
        {0x09, 1, 2, (uint64_t{1} << 16) + 2},
        {0x19, 0, 0, uint64_t{1} << 32},
        {0xF9, 0xFFFF, 0xFFFF, (uint64_t{1} << 36) - 1},
    };
    for (const auto& c : cases) {
        // A nonzero start value shows that the request itself resets the count.
        totalBytesRead = 77;
        request(0xC0, c.bRequest, c.wValue, c.wIndex);
        EXPECT_EQ(written_reply(), reply(9, "Error", 24)) << int(c.bRequest);
        EXPECT_EQ(readSize, c.length) << int(c.bRequest);
        EXPECT_EQ(totalBytesRead, 0u) << int(c.bRequest);
        ASSERT_GT(fdRFirmware, 0) << int(c.bRequest);
        char first = 0;
        // pread leaves the file offset alone, so the lseek below still sees where the request left
        // it: at the start.
        EXPECT_EQ(pread(fdRFirmware, &first, 1, 0), 1);
        EXPECT_EQ(first, 'a');
        EXPECT_EQ(lseek(fdRFirmware, 0, SEEK_CUR), 0);
    }
}

TEST_F(VendorProtocol, WriteFirmwareOpensTheImageInPlace) {
    board_paths.firmware = firmware_.c_str();
    request(0xC0, 0x08);
    EXPECT_EQ(written_reply(), reply(8, "Error", 24));
    ASSERT_GT(fdFirmware, 0);
    // Two bytes over "abcdef" must give "XYcdef". Truncating on open would leave "XY", and
    // appending would give "abcdefXY".
    ASSERT_EQ(write(fdFirmware, "XY", 2), 2);
    close_published(fdFirmware);
    EXPECT_EQ(read_text(firmware_), "XYcdef");
}

TEST_F(VendorProtocol, MissingImageIsPublishedAsNoTransfer) {
    struct {
        uint8_t op;
        // A reference, so that the check reads the value after the request; an atomic cannot be
        // copied into the table anyway.
        std::atomic<int>& published;
    } cases[] = {{0x08, fdFirmware}, {0x09, fdRFirmware}};
    for (const auto& c : cases) {
        request(0xC0, c.op);
        EXPECT_EQ(written_reply(), reply(c.op, "Error", 24)) << int(c.op);
        // A failed open is published as -1, distinct from the 0 that close_published leaves
        // behind.
        EXPECT_EQ(c.published, -1) << int(c.op);
        EXPECT_NE(access(missing_firmware_.c_str(), F_OK), 0) << "the image was created";
    }
}
