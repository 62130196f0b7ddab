// How a control request ends without data: the stall runs opposite to the request's direction.
#include <gtest/gtest.h>

#include "capture_output.h"
#include "fake_ep0.h"
#include "setup_dispatch.h"

// Runs stall and ack against a fake ep0 and reads its log back, expecting one zero-length transfer
// for each call. Bit 7 of bRequestType gives the direction: 0xC0 has it set (device to host) and
// expects a READ, 0x21 has it clear and expects a WRITE.
TEST(Stall, RunsOppositeToTheRequestDirection) {
    struct {
        uint8_t bRequestType;
        ep0_transfer::kind_t expected;
    } cases[] = {{0x80, ep0_transfer::READ}, {0xC0, ep0_transfer::READ}, {0x00, ep0_transfer::WRITE},
                 {0x21, ep0_transfer::WRITE}};
    for (auto c : cases) {
        reset_fake_ep0();
        usb_ctrlrequest setup{};
        setup.bRequestType = c.bRequestType;
        output_capture capture;
        stall(3, &setup);
        captured_output log = capture.finish();
        ASSERT_EQ(ep0_log.size(), 1u);
        EXPECT_EQ(ep0_log[0].kind, c.expected) << int(c.bRequestType);
        EXPECT_EQ(ep0_log[0].length, 0u);
        EXPECT_EQ(log.err, "Stalled\n");
        EXPECT_EQ(log.out, "");
    }
}

// Has the same shape as the stall of a device-to-host request; only the direction of the request
// under way tells the two apart.
TEST(Ack, IsAZeroLengthRead) {
    reset_fake_ep0();
    ack(3);
    ASSERT_EQ(ep0_log.size(), 1u);
    EXPECT_EQ(ep0_log[0].kind, ep0_transfer::READ);
    EXPECT_EQ(ep0_log[0].length, 0u);
}
