// The control-endpoint event loop: batches of event records read from the scripted controller file,
// what each record does and logs, the failures it rides out and the ones that end it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "capture_output.h"
#include "ep0_transfers.h"
#include "event_loop.h"
#include "image_slot.h"
#include "transfer_channel.h"

using bytes = std::vector<uint8_t>;

static bytes event(uint32_t type, usb_ctrlrequest setup = {}) {
    usb_gadgetfs_event record{};
    record.u.setup = setup;
    memcpy(&record.type, &type, sizeof type); // also types the enumeration lacks
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&record);
    return bytes(raw, raw + sizeof record);
}

static bytes batch(std::initializer_list<bytes> records) {
    bytes all;
    for (const bytes& r : records)
        all.insert(all.end(), r.begin(), r.end());
    return all;
}

static const usb_ctrlrequest GET_INTERFACE = {0x81, 10, 0, 0, 1};
static const usb_ctrlrequest SET_INTERFACE = {0x01, 11, 0, 0, 0};

TEST(EventLoop, HandlesWholeRecordsOfEachReadInOrder) {
    ASSERT_EQ(sizeof(usb_gadgetfs_event), 12u);
    bytes connect = event(GADGETFS_CONNECT);
    bytes thirty = batch({connect, connect});
    thirty.insert(thirty.end(), {0xFF, 0xFF, 0xFF, 0xFF, 3, 0}); // 6 bytes of a record that never completes
    struct {
        const char* name;
        std::vector<ep0_step> reads;
        std::string out, transfers; // transfers before the final failing read
        uint32_t stop_after;
        // clang-format off
    } cases[] = {
        {"connect", {ep0_step(connect)}, "1 event(s): Type:1. EP0 CONNECT\n.\n", "R60", 0},
        {"empty read", {ep0_step()}, "0 event(s): .\n", "R60", 0},
        {"read ending inside a record", {ep0_step(thirty)},
         "2 event(s): Type:1. EP0 CONNECT\nType:1. EP0 CONNECT\n.\n", "R60", 0},
        {"partial record alone", {ep0_step(bytes(11, 0x03))}, "0 event(s): .\n", "R60", 0},
        {"nop and unknown types", {ep0_step(batch({event(0), event(7), event(0xFFFFFFFF)}))},
         "3 event(s): Type:0. Type:7. Type:-1. .\n", "R60", 0},
        {"suspend keeps the workers running", {ep0_step(event(GADGETFS_SUSPEND))},
         "1 event(s): Type:4. Suspend Request!\n.\n", "R60 R0", 0},
        // The SETUP behind it is handed out with the batch: a zero-length read would stall it.
        {"suspend before a setup", {ep0_step(batch({event(GADGETFS_SUSPEND), event(GADGETFS_SETUP, GET_INTERFACE)}))},
         "2 event(s): Type:4. Suspend Request!\nType:3. EP0 SETUP:Setup request 129 10 0 0\nStandard/Class request\n"
         "GET_INTERFACE\n.\n",
         "R60 W1:00", 0},
        {"disconnect", {ep0_step(event(GADGETFS_DISCONNECT))}, "1 event(s): Type:2. EP0 DISCONNECT\n.\n", "R60", 1},
        {"setup, disconnect, setup",
         {ep0_step(batch({event(GADGETFS_SETUP, GET_INTERFACE), event(GADGETFS_DISCONNECT),
                          event(GADGETFS_SETUP, GET_INTERFACE)}))},
         "3 event(s): Type:3. EP0 SETUP:Setup request 129 10 0 0\nStandard/Class request\nGET_INTERFACE\n"
         "Type:2. EP0 DISCONNECT\n"
         "Type:3. EP0 SETUP:Setup request 129 10 0 0\nStandard/Class request\nGET_INTERFACE\n.\n",
         "R60 W1:00 W1:00", 1},
        {"five records fill one read", {ep0_step(batch({connect, connect, connect, connect, connect}))},
         "5 event(s): Type:1. EP0 CONNECT\nType:1. EP0 CONNECT\nType:1. EP0 CONNECT\nType:1. EP0 CONNECT\n"
         "Type:1. EP0 CONNECT\n.\n",
         "R60", 0},
        {"loop goes on after each batch", {ep0_step(connect), ep0_step(), ep0_step(connect)},
         "1 event(s): Type:1. EP0 CONNECT\n.\n0 event(s): .\n1 event(s): Type:1. EP0 CONNECT\n.\n", "R60 R60 R60",
         0},
    };
    // clang-format on
    for (const auto& c : cases) {
        reset_fake_ep0();
        ep0_script = c.reads;
        thread_args.stop = 0;
        output_capture capture;
        handle_ep0(3);
        captured_output log = capture.finish();
        EXPECT_EQ(log.out, c.out) << c.name;
        EXPECT_EQ(log.err, "Read error -1 (Bad file descriptor)\n") << c.name;
        EXPECT_EQ(ep0_transfers(), c.transfers + " R60") << c.name;
        EXPECT_EQ(thread_args.stop, c.stop_after) << c.name;
    }
}

// What gadgetfs reports around a request the host cut short is ridden out: the loop logs it and
// serves the next event. Failures that leave nothing to serve end it, as does a run of failures.
TEST(EventLoop, RidesOutCutOffRequestsAndEndsOnFailuresThatLast) {
    const ep0_step connect(event(GADGETFS_CONNECT));
    const std::string served = "1 event(s): Type:1. EP0 CONNECT\n.\n";
    struct {
        const char* name;
        std::vector<ep0_step> script;
        std::string out, err, transfers;
        std::vector<int> zero_reads = {};
    } cases[] = {
        {"stalled by the read",
         {ep0_step({}, EL2HLT), connect},
         served,
         "Read error -1 (Level 2 halted)\nRead error -1 (Bad file descriptor)\n",
         "R60 R60 R60"},
        {"abort reported",
         {ep0_step({}, EIDRM), connect},
         served,
         "Read error -1 (Identifier removed)\nRead error -1 (Bad file descriptor)\n",
         "R60 R60 R60"},
        {"data stage gone",
         {ep0_step({}, ECANCELED), ep0_step({}, EIO), ep0_step({}, EINTR), connect},
         served,
         "Read error -1 (Operation canceled)\nRead error -1 (Input/output error)\n"
         "Read error -1 (Interrupted system call)\nRead error -1 (Bad file descriptor)\n",
         "R60 R60 R60 R60 R60"},
        {"nothing there after all",
         {ep0_step({}, EAGAIN), connect},
         served,
         "Read error -1 (Bad file descriptor)\n",
         "R60 R60 R60"},
        // The event of a request that cut off the one in hand waits behind it: finish it, then read.
        {"request left open",
         {ep0_step({}, 0, POLLOUT), connect},
         served,
         "Finishing a request that cut off the one before\nRead error -1 (Bad file descriptor)\n",
         "R0 R60 R60"},
        // One the finishing read stalled has had its answer: its event is ended again, not served.
        {"request left open, stalled",
         {ep0_step({}, 0, POLLOUT), ep0_step(event(GADGETFS_SETUP, GET_INTERFACE)), connect},
         "1 event(s): Type:3. EP0 SETUP:Setup request 129 10 already refused\n.\n" + served,
         "Finishing a request that cut off the one before\nRead error -1 (Bad file descriptor)\n",
         "R0 R60 R0 R60 R60",
         {EL2HLT}},
        // One it acknowledged is served as the host was told, ended again first and not answered.
        {"request left open, acknowledged",
         {ep0_step({}, 0, POLLOUT), ep0_step(event(GADGETFS_SETUP, SET_INTERFACE)), connect},
         "1 event(s): Type:3. EP0 SETUP:(acknowledged already) Setup request 1 11 0 0\nStandard/Class "
         "request\n"
         "SET_INTERFACE\n.\n" +
             served,
         "Finishing a request that cut off the one before\nRead error -1 (Bad file descriptor)\n",
         "R0 R60 R0 R60 R60"},
        {"abort seen by the wait",
         {ep0_step({}, 0, POLLHUP), connect},
         served,
         "Read error -1 (Bad file descriptor)\n",
         "R60 R60"},
        {"controller gone", {ep0_step({}, ESRCH), connect}, "", "Read error -1 (No such process)\n", "R60"},
        {"not registered", {ep0_step({}, EINVAL), connect}, "", "Read error -1 (Invalid argument)\n", "R60"},
        {"closed file",
         {ep0_step({}, EBADF, POLLNVAL), connect},
         "",
         "Read error -1 (Bad file descriptor)\n",
         "R60"},
    };
    for (const auto& c : cases) {
        reset_fake_ep0();
        ep0_script = c.script;
        ep0_zero_read_errors = c.zero_reads;
        output_capture capture;
        handle_ep0(3);
        captured_output log = capture.finish();
        EXPECT_EQ(log.out, c.out) << c.name;
        EXPECT_EQ(log.err, c.err) << c.name;
        EXPECT_EQ(ep0_transfers(), c.transfers) << c.name;
    }

    // A run of hiccups with no event in between is a file that keeps failing: the loop gives up.
    reset_fake_ep0();
    ep0_script.assign(101, ep0_step({}, EIO));
    ep0_script.push_back(connect);
    output_capture capture;
    handle_ep0(3);
    captured_output log = capture.finish();
    EXPECT_EQ(log.out, "");
    EXPECT_EQ(ep0_log.size(), 101u);
}
