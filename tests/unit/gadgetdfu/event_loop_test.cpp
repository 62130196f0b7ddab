// The control-endpoint event loop: batches of event records read from the scripted controller file,
// what each record does and logs, and the end of the loop on a failed read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture_output.h"
#include "ep0_transfers.h"
#include "event_loop.h"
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
    for (const bytes& r : records) all.insert(all.end(), r.begin(), r.end());
    return all;
}

static const usb_ctrlrequest GET_INTERFACE = {0x81, 10, 0, 0, 1};

TEST(EventLoop, HandlesWholeRecordsOfEachReadInOrder) {
    ASSERT_EQ(sizeof(usb_gadgetfs_event), 12u);
    bytes connect = event(GADGETFS_CONNECT);
    bytes thirty = batch({connect, connect});
    thirty.insert(thirty.end(), {0xFF, 0xFF, 0xFF, 0xFF, 3, 0}); // 6 bytes of a record that never completes
    struct {
        const char* name;
        std::vector<bytes> reads;
        std::string out, transfers; // transfers before the final failing read
        uint32_t stop_after;
    } cases[] = {
        {"connect", {connect}, "1 event(s): Type:1. EP0 CONNECT\n.\n", "R60", 0},
        {"empty read", {{}}, "0 event(s): .\n", "R60", 0},
        {"read ending inside a record", {thirty},
         "2 event(s): Type:1. EP0 CONNECT\nType:1. EP0 CONNECT\n.\n", "R60", 0},
        {"partial record alone", {bytes(11, 0x03)}, "0 event(s): .\n", "R60", 0},
        {"nop and unknown types", {batch({event(0), event(7), event(0xFFFFFFFF)})},
         "3 event(s): Type:0. Type:7. Type:-1. .\n", "R60", 0},
        {"suspend keeps the workers running", {event(GADGETFS_SUSPEND)},
         "1 event(s): Type:4. Suspend Request!\n.\n", "R60 R0", 0},
        {"disconnect", {event(GADGETFS_DISCONNECT)}, "1 event(s): Type:2. EP0 DISCONNECT\n.\n", "R60", 1},
        {"setup, disconnect, setup",
         {batch({event(GADGETFS_SETUP, GET_INTERFACE), event(GADGETFS_DISCONNECT),
                 event(GADGETFS_SETUP, GET_INTERFACE)})},
         "3 event(s): Type:3. EP0 SETUP:Setup request 129 10 0 0\nStandard/Class request\nGET_INTERFACE\n"
         "Type:2. EP0 DISCONNECT\n"
         "Type:3. EP0 SETUP:Setup request 129 10 0 0\nStandard/Class request\nGET_INTERFACE\n.\n",
         "R60 W1:00 W1:00", 1},
        {"five records fill one read", {batch({connect, connect, connect, connect, connect})},
         "5 event(s): Type:1. EP0 CONNECT\nType:1. EP0 CONNECT\nType:1. EP0 CONNECT\nType:1. EP0 CONNECT\n"
         "Type:1. EP0 CONNECT\n.\n",
         "R60", 0},
        {"loop goes on after each batch", {connect, {}, connect},
         "1 event(s): Type:1. EP0 CONNECT\n.\n0 event(s): .\n1 event(s): Type:1. EP0 CONNECT\n.\n", "R60 R60 R60",
         0},
    };
    int readable = open("/dev/null", O_RDONLY); // the loop waits on it; reads come from the script
    ASSERT_GT(readable, 0);
    for (const auto& c : cases) {
        reset_fake_ep0();
        ep0_script = c.reads;
        thread_args.stop = 0;
        output_capture capture;
        handle_ep0(readable);
        captured_output log = capture.finish();
        EXPECT_EQ(log.out, c.out) << c.name;
        EXPECT_EQ(log.err, "Read error -1 (Input/output error)\n") << c.name;
        EXPECT_EQ(ep0_transfers(), c.transfers + " R60") << c.name;
        EXPECT_EQ(thread_args.stop, c.stop_after) << c.name;
    }
    close(readable);
}
