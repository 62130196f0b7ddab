// How a control request ends: the stall runs opposite to the request's direction, the ack is a
// zero-length read, and a host-to-device request whose data stage was taken gets none of them.
#include <gtest/gtest.h>

#include <cerrno>

#include "capture_output.h"
#include "control_reply.h"
#include "ep0_transfers.h"

namespace {

// Clears the fake controller file first, so the returned text holds just the transfers that this
// one end made. What the call logged to stderr comes back through err, replacing the text of the
// call before.
std::string ended_by(void (*end)(int, const usb_ctrlrequest*), const usb_ctrlrequest& setup,
                     std::string* err) {
    reset_fake_ep0();
    output_capture capture;
    end(3, &setup);
    *err = capture.finish().err;
    return ep0_transfers();
}

} // namespace

TEST(ControlReply, EachEndAsTheDirectionAndDataStageAllow) {
    const std::string refused = "Refused after its data stage (too late to stall)\n";
    // Bit 7 of bRequestType gives the direction. 0x80 and 0xC0 have it set, so even wLength 0 is
    // stalled with a read. With the bit clear, wLength decides: 0 leaves the request open for an
    // answer, while 1 already means a data stage.
    struct {
        uint8_t bRequestType;
        uint16_t wLength;
        std::string stall, stall_log, ack, reply;
    } cases[] = {
        {0x80, 18, "R0", "Stalled\n", "R0", "W2:abcd"},
        {0xC0, 0, "R0", "Stalled\n", "R0", "W2:abcd"},
        {0x00, 0, "W0", "Stalled\n", "R0", "W2:abcd"}, // gadgetfs turns that write into a stall
        {0x21, 0, "W0", "Stalled\n", "R0", "W2:abcd"},
        {0x40, 1, "", refused, "", ""},
        {0x00, 4096, "", refused, "", ""},
        {0x7F, 0xFFFF, "", refused, "", ""},
    };
    for (const auto& c : cases) {
        usb_ctrlrequest setup{c.bRequestType, 0, 0, 0, c.wLength};
        SCOPED_TRACE(std::to_string(c.bRequestType) + " wLength " + std::to_string(c.wLength));
        std::string err;
        EXPECT_EQ(ended_by(stall, setup, &err), c.stall);
        EXPECT_EQ(err, c.stall_log);
        EXPECT_EQ(ended_by(ack, setup, &err), c.ack);
        // An ack that comes too late is dropped without a log line, unlike a stall, which logs the
        // refusal.
        EXPECT_EQ(err, "");

        reset_fake_ep0();
        const uint8_t reply[2] = {0xab, 0xcd};
        // Cleared so that an EPIPE left by an earlier row cannot satisfy the check below.
        errno = 0;
        ssize_t written = send_reply(3, &setup, reply, sizeof reply);
        EXPECT_EQ(ep0_transfers(), c.reply);
        EXPECT_EQ(written, c.reply.empty() ? -1 : 2);
        if (c.reply.empty()) {
            EXPECT_EQ(errno, EPIPE);
        }
        // The rows without a reply are exactly those with a data stage, so the predicate must
        // agree with what the three ends did.
        EXPECT_EQ(has_data_stage(&setup), c.reply.empty());
    }
}

TEST(ControlReply, DataStageIsReadIntoABoundedBuffer) {
    // One read takes at most 4096 bytes: wLength 65535 gives "D4096", and the log names both
    // numbers. A short read of 3 out of 60 still counts as taken; only a failed read returns
    // false.
    struct {
        uint16_t wLength;
        std::vector<ep0_step> script;
        bool taken;
        std::string transfers, out, err;
    } cases[] = {
        {12, {}, true, "D12", "Data stage: 12 of 12 bytes\n", ""},
        {4096, {}, true, "D4096", "Data stage: 4096 of 4096 bytes\n", ""},
        {0xFFFF, {}, true, "D4096", "Data stage: 4096 of 65535 bytes\n", ""}, // gadgetfs drops the rest
        {60, {ep0_step({1, 2, 3})}, true, "D60", "Data stage: 3 of 60 bytes\n", ""},
        {60,
         {ep0_step({}, ETIMEDOUT)},
         false,
         "D60",
         "",
         "Data stage of 60 bytes not received (Connection timed out): request dropped\n"},
    };
    for (const auto& c : cases) {
        reset_fake_ep0();
        ep0_script = c.script;
        usb_ctrlrequest setup{0x40, 1, 0, 0, c.wLength};
        output_capture capture;
        bool taken = take_data_stage(3, &setup);
        captured_output log = capture.finish();
        EXPECT_EQ(taken, c.taken) << c.wLength;
        EXPECT_EQ(ep0_transfers(), c.transfers) << c.wLength;
        EXPECT_EQ(log.out, c.out);
        EXPECT_EQ(log.err, c.err);
    }
}

// A request gadgetfs already acknowledged, served afterwards: none of its ends reaches the file.
TEST(ControlReply, NothingEndsARequestThatWasAlreadyAcknowledged) {
    // Host to device with wLength 0, so it has no data stage and would normally take an ack. Only
    // the flag set below holds the ends back.
    usb_ctrlrequest setup{0x01, 11, 0, 0, 0};
    std::string err;
    set_request_already_ended(true);
    EXPECT_EQ(ended_by(stall, setup, &err), "");
    EXPECT_EQ(err, "Refused after it was acknowledged (too late to stall)\n");
    EXPECT_EQ(ended_by(ack, setup, &err), "");
    reset_fake_ep0();
    EXPECT_EQ(send_reply(3, &setup, "x", 1), -1);
    EXPECT_EQ(ep0_transfers(), "");
    // The flag outlives reset_fake_ep0(), which ended_by() calls, so it has to be cleared by hand
    // or later tests would find their requests already ended. The last ack shows that it is off.
    set_request_already_ended(false);
    EXPECT_EQ(ended_by(ack, setup, &err), "R0");
}
