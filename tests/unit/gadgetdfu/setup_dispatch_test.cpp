// Control requests: what each request logs and how it ends (reply, stall or ack), and what
// SET_CONFIGURATION leaves in the worker record, with the endpoint files pointed at temporary files.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "board_paths.h"
#include "capture_output.h"
#include "descriptors.h"
#include "dispatch_outcome.h"
#include "image_slot.h"
#include "scoped_board_paths.h"
#include "setup_dispatch.h"
#include "temp_file.h"
#include "transfer_channel.h"
#include "workers.h"

namespace {

using outcome = dispatch_outcome;

// Builds the two lines that start the log of a standard or class request, with all numbers in
// decimal: value 0x0302 appears as 770. It does not fit reserved or vendor requests, nor requests
// with a data stage, because the second line differs there; those tests spell their text out.
std::string header(int type, int request, int value, int index) {
    return "Setup request " + std::to_string(type) + " " + std::to_string(request) + " " +
           std::to_string(value) + " " + std::to_string(index) + "\nStandard/Class request\n";
}

// Once workers run they log too, so the dispatcher's own lines are what output starts with, and the
// dispatcher's failure texts must be absent.
bool starts_with(const std::string& text, const std::string& prefix) {
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test that does not search the rest of the text.
    return text.rfind(prefix, 0) == 0;
}
bool has_no_dispatch_failure(const std::string& err) {
    // Searched for anywhere in the text, because lines from running workers may surround a failure
    // message.
    for (const char* text : {"Stalled", "Unable to open", "Write error", "Bad dir"})
        if (err.find(text) != std::string::npos) return false;
    return true;
}

// Hex form of the complete reply. Its first byte is the descriptor's own length: 0x1c is 28, the
// count in both "Found 28 bytes" and "W28:".
const std::string PRODUCT_STRING = "1c03500065006c006b006f002000500072006f002000440046005500";

} // namespace

TEST(SetupDispatch, AnswersStandardRequestsWithReplyStallOrAck) {
    init_endpoint_descriptors();
    thread_args.stop = 1;
    // The zeros are markers: an opened endpoint file gives a descriptor above 0 and a failed
    // set-up leaves -1, so finding 0 after the loop proves that no case even tried to configure.
    thread_args.fd_in = 0;
    thread_args.fd_out = 0;
    // The three pieces are 2 + 14 + 2 bytes, which gives the 18 of "W18:" and of the leading 0x12.
    // The 0xcd in the last piece is the request number the next test sends as a vendor request.
    const std::string os_string = "1203"
                                  "4d00530046005400310030003000"
                                  "cd00";
    // gadgetfs stalls a request when the controller file is used against the request's direction,
    // so the meaning of an empty transfer depends on bit 0x80 of the type. With the bit set, a
    // stall is "R0"; with it clear, a stall is "W0" and "R0" is the acknowledgement. Hence 0x80/9
    // and 0x21/9 both log "Stalled" but end differently, while 0x00/9 with value 2 is logged as
    // unhandled and still acknowledged. A reply is "W", its length and its bytes in hex.
    struct {
        uint8_t type, request;
        // For request 6 the high byte of value is the descriptor type and the low byte the string
        // id: 0x0302 asks for string 2, 0x0100 for descriptor type 1.
        uint16_t value, index, length;
        std::string out_after_header, err, transfers;
    } cases[] = {
        {0x80, 6, 0x0302, 0x0409, 255, "Get string id #0x02 (max length 255)\nFound 28 bytes\n", "",
         "W28:" + PRODUCT_STRING},
        {0x80, 6, 0x0300, 0x1234, 255, "Get string id #0x00 (max length 255)\nFound 4 bytes\n", "",
         "W4:04030904"},
        {0x80, 6, 0x03EE, 0x0000, 2, "Get string id #0xee (max length 2)\nasked for 0xee.\n", "",
         "W18:" + os_string},
        {0x80, 6, 0x03EE, 0x0409, 255, "Get string id #0xee (max length 255)\nasked for 0xee.\n", "",
         "W18:" + os_string},
        {0x80, 6, 0x0307, 0x0409, 255, "Get string id #0x07 (max length 255)\n",
         "String not found !!\nStalled\n", "R0"},
        {0x80, 6, 0x03C8, 0x0409, 255, "Get string id #0xc8 (max length 255)\n",
         "String not found !!\nStalled\n", "R0"},
        {0x80, 6, 0x0100, 0, 18, "", "Cannot return descriptor 1\nStalled\n", "R0"},
        {0x80, 6, 0xFF03, 0, 18, "", "Cannot return descriptor 255\nStalled\n", "R0"},
        {0x81, 6, 0x0302, 0, 255, "", "Stalled\n", "R0"},
        {0xA0, 6, 0x0302, 0, 255, "", "Stalled\n", "R0"},
        {0x80, 9, 1, 0, 0, "", "Bad dir\nStalled\n", "R0"},
        {0x21, 9, 1, 0, 0, "", "Bad dir\nStalled\n", "W0"},
        {0x00, 9, 2, 0, 0, "", "Unhandled configuration value 2\n", "R0"},
        {0x00, 9, 0x0102, 0, 0, "", "Unhandled configuration value 2\n", "R0"}, // the low byte counts
        {0x81, 10, 0, 5, 1, "GET_INTERFACE\n", "", "W1:00"},
        {0x01, 10, 7, 0, 0, "GET_INTERFACE\n", "", "W1:00"},
        {0x01, 11, 1, 0, 0, "SET_INTERFACE\n", "", "R0"},
        {0x81, 11, 0, 0, 0, "SET_INTERFACE\n", "", "R0"},
        {0x80, 32, 0, 0, 4, "", "", "W4:00000000"},
        {0x21, 32, 0, 0, 0, "", "", "W4:00000000"},
        {0xA1, 34, 0, 0, 4, "", "", "W4:00000000"},
        {0x00, 34, 9, 9, 0, "", "", "W4:00000000"},
        {0x80, 0, 0, 0, 2, "", "Stalled\n", "R0"},
        {0x00, 1, 0, 0, 0, "", "Stalled\n", "W0"},
        {0x00, 3, 0, 0, 0, "", "Stalled\n", "W0"},
        {0x00, 5, 9, 0, 0, "", "Stalled\n", "W0"},
        {0x80, 8, 0, 0, 1, "", "Stalled\n", "R0"},
        {0xA1, 33, 0, 0, 0, "", "Stalled\n", "R0"},
        {0x21, 255, 0xFFFF, 0xFFFF, 0, "", "Stalled\n", "W0"},
    };
    for (const auto& c : cases) {
        outcome got = dispatch(c.type, c.request, c.value, c.index, c.length);
        std::string where = "type " + std::to_string(c.type) + " request " + std::to_string(c.request) +
                            " value " + std::to_string(c.value);
        EXPECT_EQ(got.out, header(c.type, c.request, c.value, c.index) + c.out_after_header) << where;
        EXPECT_EQ(got.err, c.err) << where;
        EXPECT_EQ(got.transfers, c.transfers) << where;
    }
    // The descriptors are not reset between cases, so one check after the loop covers the whole
    // table.
    EXPECT_EQ(thread_args.fd_in, 0) << "no request above may touch the endpoint files";
    EXPECT_EQ(thread_args.fd_out, 0);
}

TEST(SetupDispatch, RefusesReservedRequestsAndHandsVendorRequestsOn) {
    // Both bits of 0x60 are set in each of these types; 0x7F adds all the lower bits to show that
    // they make no difference.
    for (uint8_t type : {0x60, 0xE0, 0x7F}) {
        // Host-to-device types get length 0, since a nonzero length would bring in a data stage
        // and end the request another way. Device-to-host types may ask for 255 bytes.
        outcome got = dispatch(type, 6, 0x0302, 0, type & 0x80 ? 255 : 0);
        EXPECT_EQ(got.out, "Setup request " + std::to_string(type) + " 6 770 0\nReserved request\n");
        EXPECT_EQ(got.err, "Stalled\n");
        EXPECT_EQ(got.transfers, type & 0x80 ? "R0" : "W0");
    }
    // 0xCD is the OS descriptor's vendor code, which names no operation of the vendor protocol.
    outcome got = dispatch(0xC0, 0xCD, 0, 0, 255);
    // Only the start is compared, because the vendor handler adds lines of its own; the next two
    // checks rule out the other two request classes.
    EXPECT_EQ(got.out.rfind("Setup request 192 205 0 0\n", 0), 0u) << got.out;
    EXPECT_EQ(got.out.find("Standard/Class request"), std::string::npos);
    EXPECT_EQ(got.out.find("Reserved request"), std::string::npos);
    EXPECT_EQ(got.transfers, "R0");
}

// A host-to-device request with a data stage has that stage read before anything else; gadgetfs has
// then ended it on the bus, so nothing follows on the controller file, whatever the request does.
// One whose data stage never came is dropped.
TEST(SetupDispatch, DataStageIsTakenFirstAndEndsTheRequest) {
    thread_args.stop = 1;
    thread_args.fd_in = 0;
    thread_args.fd_out = 0;
    const std::string refused = "Refused after its data stage (too late to stall)\n";
    struct {
        uint8_t type, request;
        uint16_t value, length;
        // What the fake controller file does when the data stage is read. An empty script delivers
        // the full length, a step with bytes delivers just those, and a step with an errno fails
        // the read.
        std::vector<ep0_step> script;
        // The number after "D" is the length asked for, not the length received: the step that
        // yields 2 of 60 bytes is still "D60". No "R0", "W0" or reply may follow it.
        std::string out, err, transfers;
    } cases[] = {
        {0x00, 6, 0x0302, 12, {}, "Data stage: 12 of 12 bytes\nStandard/Class request\n", refused, "D12"},
        {0x21, 32, 0, 4, {}, "Data stage: 4 of 4 bytes\nStandard/Class request\n", "", "D4"},
        {0x01, 10, 0, 1, {}, "Data stage: 1 of 1 bytes\nStandard/Class request\nGET_INTERFACE\n", "", "D1"},
        {0x00,
         9,
         0x0102,
         60,
         {},
         "Data stage: 60 of 60 bytes\nStandard/Class request\n",
         "Unhandled configuration value 2\n",
         "D60"},
        {0x60, 1, 0, 256, {}, "Data stage: 256 of 256 bytes\nReserved request\n", refused, "D256"},
        {0x40,
         1,
         0,
         24,
         {},
         "Data stage: 24 of 24 bytes\nVendor request\nbRequest: 1\n",
         "ORLIX_GET_VERSION write result= [-1]\n",
         "D24"},
        {0x42,
         0xF0,
         0,
         60,
         {ep0_step({1, 2})},
         "Data stage: 2 of 60 bytes\nVendor request\nbRequest: 0\n",
         refused,
         "D60"},
        {0x40,
         10,
         0,
         60,
         {ep0_step({}, ETIMEDOUT)},
         "",
         "Data stage of 60 bytes not received (Connection timed out): request dropped\n",
         "D60"},
    };
    for (const auto& c : cases) {
        usb_ctrlrequest setup{c.type, c.request, c.value, 0, c.length};
        reset_fake_ep0();
        // The script has to be in place before the handler runs, as reading the data stage is the
        // first thing the handler does.
        ep0_script = c.script;
        output_capture capture;
        handle_setup_request(3, &setup);
        // Finished before the expectations, so that their failure messages cannot mix with the log
        // being compared.
        captured_output log = capture.finish();
        std::string where = "type " + std::to_string(c.type) + " request " + std::to_string(c.request);
        EXPECT_EQ(log.out, "Setup request " + std::to_string(c.type) + " " + std::to_string(c.request) + " " +
                               std::to_string(c.value) + " 0\n" + c.out)
            << where;
        EXPECT_EQ(log.err, c.err) << where;
        EXPECT_EQ(ep0_transfers(), c.transfers) << where;
    }
}

// SET_CONFIGURATION with the endpoint files in a temporary directory.
class SetConfiguration : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here skips the test body, so no test runs with paths built on an empty
        // directory name.
        ASSERT_FALSE(dir.empty());
        ep_in = dir + "/ep1in";
        ep_out = dir + "/ep1out";
        // board_paths keeps bare pointers into these strings, so the strings must stay alive and
        // unmodified while a test dispatches requests. The files themselves are not created here;
        // a test that needs them calls make_endpoint_files().
        board_paths.ep_in = ep_in.c_str();
        board_paths.ep_out = ep_out.c_str();
        init_endpoint_descriptors();
        thread_args.stop = 1; // as after SET_CONFIGURATION 0: no restart pause
        thread_args.fd_in = 0;
        thread_args.fd_out = 0;
    }
    void TearDown() override {
        // The workers must be stopped before the fixture's members go, since the temporary
        // directory and the path strings are destroyed right after TearDown.
        release_endpoints();
        end_workers();
    }

    // Stops the workers, which closes the endpoint files.
    static void release_endpoints() {
        stop_workers();
        // Cleared after the stop, so that a later check for a descriptor above 0 passes only if a
        // new configuration opened the files again.
        thread_args.fd_in = 0;
        thread_args.fd_out = 0;
    }
    // Empty stand-ins for the endpoint files.
    bool make_endpoint_files() { return write_file(ep_in, "") && write_file(ep_out, ""); }
    // The count includes "." and ".." and the descriptor opendir itself uses, so it is always too
    // high by the same amount; only the comparison of two calls means anything.
    static int open_descriptors() {
        int count = 0;
        DIR* fds = opendir("/proc/self/fd");
        while (readdir(fds))
            count++;
        closedir(fds);
        return count;
    }

    // Declared first, so it is constructed before SetUp changes board_paths and destroyed after
    // every other member.
    scoped_board_paths saved_paths;
    temp_dir scratch;
    // Refers to a member of scratch and must therefore be declared after it.
    const std::string& dir = scratch.path;
    std::string ep_in, ep_out;
};

// The length is given explicitly because the record contains zero bytes, at which a plain C string
// would end. It is 4 bytes followed by the same 7 bytes twice, 18 in all; OUT_RECORD differs only
// in having 0x01 where this has 0x81.
static const std::string IN_RECORD("\x01\0\0\0\x07\x05\x81\x02\x00\x02\x00\x07\x05\x81\x02\x00\x02\x00", 18);
static const std::string OUT_RECORD("\x01\0\0\0\x07\x05\x01\x02\x00\x02\x00\x07\x05\x01\x02\x00\x02\x00", 18);

TEST_F(SetConfiguration, OneConfiguresBothEndpointFiles) {
    ASSERT_TRUE(make_endpoint_files());
    outcome got = dispatch(0x00, 9, 1, 0, 0);
    EXPECT_TRUE(
        starts_with(got.out, header(0, 9, 1, 0) + "Set config value\nep1 configured\nep2 configured\n"))
        << got.out;
    EXPECT_TRUE(has_no_dispatch_failure(got.err)) << got.err;
    EXPECT_EQ(got.transfers, "R0");
    EXPECT_GT(thread_args.fd_in, 0);
    EXPECT_GT(thread_args.fd_out, 0);
    // The file was empty before, so equality also shows that the record was written exactly once.
    EXPECT_EQ(read_text(ep_in), IN_RECORD);
    EXPECT_EQ(read_text(ep_out), OUT_RECORD);
    EXPECT_TRUE(workers_running());
    EXPECT_EQ(thread_args.stop, 0u);
}

// A restart closes the endpoint files the running workers had and configures them afresh.
TEST_F(SetConfiguration, ARestartConfiguresTheEndpointFilesAfresh) {
    ASSERT_TRUE(make_endpoint_files());
    dispatch(0x00, 9, 1, 0, 0);
    int in = thread_args.fd_in, out = thread_args.fd_out;
    // The running workers keep the removed files open, while the paths now lead to new, empty
    // ones. A record found there can only come from the second configuration.
    ASSERT_EQ(unlink(ep_in.c_str()), 0);
    ASSERT_EQ(unlink(ep_out.c_str()), 0);
    ASSERT_TRUE(make_endpoint_files());
    outcome got = dispatch(0x00, 9, 1, 0, 0);
    // The first configuration's workers log until the restart stops them, so their lines may fall
    // between any of the dispatcher's own up to "Set config value"; the endpoint lines come after the stop.
    size_t at = 0;
    for (const std::string lines : {"Setup request 0 9 1 0\n", "Standard/Class request\n",
                                    "Set config value\n", "ep1 configured\nep2 configured\n"}) {
        // The search resumes at the previous match, which makes the loop check order as well as
        // presence while letting worker lines fall in between.
        at = got.out.find(lines, at);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << lines << got.out;
    }
    EXPECT_EQ(got.transfers, "R0");
    EXPECT_EQ(read_text(ep_in), IN_RECORD);
    EXPECT_EQ(read_text(ep_out), OUT_RECORD);
    EXPECT_TRUE(workers_running());
    // The system hands out the lowest free descriptor number, so an old number may be in use
    // again. That is accepted only when it now belongs to one of the new endpoint files.
    for (int old : {in, out})
        EXPECT_TRUE(fcntl(old, F_GETFD) == -1 || old == thread_args.fd_in || old == thread_args.fd_out)
            << "the old endpoint files are closed";
}

TEST_F(SetConfiguration, FailedSetUpLeavesNothingOpenAndALaterOneStartsAfresh) {
    struct {
        const char* name;
        // The table owns the paths, because board_paths points into them while the case runs.
        std::string in_path, out_path;
        std::string out_after_config, err;
    } cases[] = {
        {"IN file missing", dir + "/missing", ep_out, "",
         "Unable to open " + dir + "/missing (No such file or directory)\n"},
        {"IN file a directory", dir, ep_out, "", "Unable to open " + dir + " (Is a directory)\n"},
        {"IN record write fails", "/dev/full", ep_out, "", "Write error -1 (No space left on device)\n"},
        {"OUT file missing", ep_in, dir + "/missing", "ep1 configured\n",
         "Unable to open " + dir + "/missing (No such file or directory)\n"},
        {"OUT record write fails", ep_in, "/dev/full", "ep1 configured\n",
         "Write error -1 (No space left on device)\n"},
    };
    ASSERT_TRUE(make_endpoint_files());
    for (const auto& c : cases) {
        board_paths.ep_in = c.in_path.c_str();
        board_paths.ep_out = c.out_path.c_str();
        int descriptors_before = open_descriptors();
        outcome got = dispatch(0x00, 9, 1, 0, 0);
        // The whole output can be compared here: no workers run before the dispatch, and a failed
        // set-up starts none.
        EXPECT_EQ(got.out, header(0, 9, 1, 0) + "Set config value\n" + c.out_after_config) << c.name;
        EXPECT_EQ(got.err, c.err) << c.name;
        EXPECT_EQ(got.transfers, "R0") << c.name << ": acknowledged all the same";
        // Both are -1 even when the IN file was configured and only the OUT file failed, as in the
        // last two cases.
        EXPECT_EQ(thread_args.fd_in, -1) << c.name;
        EXPECT_EQ(thread_args.fd_out, -1) << c.name;
        EXPECT_EQ(open_descriptors(), descriptors_before) << c.name << ": what was opened is closed";
        EXPECT_EQ(thread_args.stop, 1u) << c.name;
        EXPECT_FALSE(workers_running()) << c.name;

        board_paths.ep_in = ep_in.c_str();
        board_paths.ep_out = ep_out.c_str();
        got = dispatch(0x00, 9, 1, 0, 0);
        EXPECT_TRUE(
            starts_with(got.out, header(0, 9, 1, 0) + "Set config value\nep1 configured\nep2 configured\n"))
            << c.name << ": " << got.out;
        EXPECT_GT(thread_args.fd_in, 0) << c.name;
        EXPECT_GT(thread_args.fd_out, 0) << c.name;
        // Without this the next case would begin with running workers, taking the restart path,
        // and its descriptor count would include the endpoint files.
        release_endpoints();
    }
}

TEST_F(SetConfiguration, ZeroStopsTheWorkers) {
    ASSERT_TRUE(make_endpoint_files());
    dispatch(0x00, 9, 1, 0, 0);
    outcome got = dispatch(0x00, 9, 0, 0, 0);
    EXPECT_NE(got.out.find("Disable threads\n"), std::string::npos) << got.out; // workers were logging too
    EXPECT_TRUE(has_no_dispatch_failure(got.err)) << got.err;
    EXPECT_EQ(got.transfers, "R0");
    EXPECT_EQ(thread_args.stop, 1u);
    EXPECT_FALSE(workers_running());
}

// Whatever the host sends outside the vendor type, the request ends with exactly one transfer, and a
// data reply is never longer than the longest descriptor. (Vendor requests run board commands and
// are the vendor protocol's to test.)
TEST_F(SetConfiguration, EveryRequestEndsWithExactlyOneTransfer) {
    // Value 1 makes request 9 attempt a configuration. The endpoint files were not created, so
    // each attempt fails and no workers start to log or use the files.
    const uint16_t values[] = {0, 1, 0x0300, 0x03EE, 0x0306, 0x0307, 0x0100, 0xFFFF};
    output_capture capture;
    for (int type = 0; type < 256; type++) {
        // Skips the 64 vendor types; the other 192 types with 256 requests and 8 values make
        // 393216 calls.
        if ((type & 0x60) == 0x40) continue;
        for (int request = 0; request < 256; request++) {
            for (uint16_t value : values) {
                // Index and length are at their maximum, so the bounds checked below must come
                // from the handler and not from what the host asks for.
                usb_ctrlrequest setup{uint8_t(type), uint8_t(request), value, 0xFFFF, 0xFFFF};
                reset_fake_ep0();
                handle_setup_request(3, &setup);
                // Fatal, because the checks below index the first entry.
                ASSERT_EQ(ep0_log.size(), 1u) << type << " " << request << " " << value;
                if (!(type & 0x80)) { // its data stage, read into a bounded buffer
                    ASSERT_EQ(ep0_log[0].kind, ep0_transfer::DATA) << type << " " << request << " " << value;
                    ASSERT_EQ(ep0_log[0].length, 4096u);
                    continue;
                }
                ASSERT_LE(ep0_log[0].length, 254u) << type << " " << request << " " << value;
                // A stall is logged with length 0 and has no bytes to look at. With these values,
                // request 6 returns data only for strings, so byte 0 must equal the length sent
                // and byte 1 must be 3, the string descriptor type.
                if (request == 6 && ep0_log[0].length > 0) {
                    EXPECT_EQ(ep0_log[0].data[0], ep0_log[0].length);
                    EXPECT_EQ(ep0_log[0].data[1], 3);
                }
            }
        }
    }
    capture.finish();
    // SetUp left 0 here, so -1 also shows that the sweep did reach a configuration attempt.
    EXPECT_EQ(thread_args.fd_in, -1) << "the endpoint files do not exist here";
    EXPECT_EQ(thread_args.fd_out, -1);
}
