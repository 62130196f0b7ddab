// The bulk streams against a scripted board: how a download ends (length reached, short packet,
// quiet end with the tail in a taken-back transfer, a length inside a packet, a board that sends
// nothing, stops answering, goes away or never stops), slow boards whose progress counts, and the
// upload's end and faults.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bulk_stream.h"
#include "scripted_port.h"

namespace {

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    // i * 7 alone repeats after 256 bytes, which would hide a lost or doubled 512-byte packet. The
    // second term breaks that up: byte 0 is 0 and byte 512 is 2.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(i * 7 + i / 251);
    return bytes;
}

// For rows where the limit must not be what ends the download.
constexpr uint64_t NO_LIMIT = PELKO_READ_LENGTH_MAX;

} // namespace

// The decision is tried without a port: bytes received so far, size asked for and the finished
// transfer go in; how much to keep and whether to stop come out. A length of 0 asks for the whole
// image.
TEST(DownloadDecision, EachTransferThatComesBack) {
    const bulk_completion full{PELKO_OK, false, 4096};
    struct {
        const char* name;
        uint64_t length, limit, received;
        size_t asked;
        // Status, whether the host took the transfer back, and the bytes it brought. A transfer
        // taken back is partly filled because the host stopped it, so 1536 of 4096 bytes are kept
        // but do not count as the board's short packet.
        bulk_completion done;
        // Less than the transfer brought when a limit cuts it: with 4096 received and a limit of
        // 5000, 904 of the next 4096 bytes are kept. Landing exactly on the limit, 4096 + 4096 =
        // 8192, is not too long.
        size_t keep;
        bool ends;
        // Has a meaning only when `ends` is true; rows that go on carry a filler. For a length of
        // 1000, asked for as 1024, the 1000 bytes count as the requested length and not as a short
        // packet.
        download_end end;
    } cases[] = {
        {"length reached", 8192, NO_LIMIT, 4096, 4096, full, 4096, true, download_end::requested_length},
        {"length not yet reached", 8192, NO_LIMIT, 0, 4096, full, 4096, false,
         download_end::requested_length},
        {"length ending inside a packet",
         1000,
         NO_LIMIT,
         0,
         1024,
         {PELKO_OK, false, 1000},
         1000,
         true,
         download_end::requested_length},
        {"short packet before the length",
         8192,
         NO_LIMIT,
         0,
         4096,
         {PELKO_OK, false, 1500},
         1500,
         true,
         download_end::short_packet},
        {"whole image goes on", 0, NO_LIMIT, 0, 4096, full, 4096, false, download_end::requested_length},
        {"whole image ends short",
         0,
         NO_LIMIT,
         4096,
         4096,
         {PELKO_OK, false, 100},
         100,
         true,
         download_end::short_packet},
        {"zero-length packet",
         0,
         NO_LIMIT,
         0,
         4096,
         {PELKO_OK, false, 0},
         0,
         true,
         download_end::short_packet},
        {"tail in a taken-back transfer",
         0,
         NO_LIMIT,
         8192,
         4096,
         {PELKO_OK, true, 1536},
         1536,
         false,
         download_end::requested_length},
        {"taken back empty",
         4096,
         NO_LIMIT,
         0,
         4096,
         {PELKO_OK, true, 0},
         0,
         false,
         download_end::requested_length},
        {"whole image past its limit", 0, 5000, 4096, 4096, full, 904, true, download_end::too_long},
        {"whole image up to its limit", 0, 8192, 4096, 4096, full, 4096, false,
         download_end::requested_length},
    };
    for (auto& c : cases) {
        download_take take = take_download_transfer(c.length, c.limit, c.received, c.asked, c.done);
        EXPECT_EQ(take.keep, c.keep) << c.name;
        EXPECT_EQ(take.ends, c.ends) << c.name;
        if (c.ends) {
            EXPECT_EQ(int(take.end), int(c.end)) << c.name;
        }
    }
}

// Runs whole downloads. 10000 bytes are 19 packets of 512 and one of 272, so the short packet
// marks the end. 8192, 5632 and 10240 are whole packets with nothing to mark the end, so the
// download ends when the board goes quiet.
TEST(Download, EndsAsTheBoardSays) {
    struct {
        const char* name;
        size_t image;
        uint64_t length, limit;
        size_t pace;
        bool endless;
        // What the board replies when asked whether it is still there. This tells a quiet end from
        // a fault: after no data at all, PELKO_OK gives a successful download of 0 bytes and a
        // timeout gives a failure.
        pelko_status answer;
        pelko_status status;
        uint64_t bytes;
        // A board that passes the limit is reported as a failure with a bad reply, and the bytes
        // up to the limit, 65536, are still delivered.
        download_end end;
    } cases[] = {
        {"whole image, short packet", 10000, 0, NO_LIMIT, SIZE_MAX, false, PELKO_OK, PELKO_OK, 10000,
         download_end::short_packet},
        {"whole image, multiple of 512", 8192, 0, NO_LIMIT, SIZE_MAX, false, PELKO_OK, PELKO_OK, 8192,
         download_end::quiet},
        {"whole image, tail inside a transfer", 5632, 0, NO_LIMIT, SIZE_MAX, false, PELKO_OK, PELKO_OK, 5632,
         download_end::quiet},
        {"length", 10000, 3000, NO_LIMIT, SIZE_MAX, false, PELKO_OK, PELKO_OK, 3000,
         download_end::requested_length},
        {"length inside a packet", 10000, 1000, NO_LIMIT, SIZE_MAX, false, PELKO_OK, PELKO_OK, 1000,
         download_end::requested_length},
        {"length past a short image", 10000, 20000, NO_LIMIT, SIZE_MAX, false, PELKO_OK, PELKO_OK, 10000,
         download_end::short_packet},
        {"length past an image of whole packets", 8192, 20480, NO_LIMIT, SIZE_MAX, false, PELKO_OK, PELKO_OK,
         8192, download_end::quiet},
        {"nothing sent, whole image", 0, 0, NO_LIMIT, SIZE_MAX, false, PELKO_OK, PELKO_OK, 0,
         download_end::quiet},
        {"nothing sent, length", 0, 4096, NO_LIMIT, SIZE_MAX, false, PELKO_OK, PELKO_OK, 0,
         download_end::quiet},
        {"nothing sent, board stopped answering", 0, 4096, NO_LIMIT, SIZE_MAX, false, PELKO_ERROR_TIMEOUT,
         PELKO_ERROR_TIMEOUT, 0, download_end::failure},
        {"board went quiet and away", 4096, 0, NO_LIMIT, SIZE_MAX, false, PELKO_ERROR_LINK_LOST,
         PELKO_ERROR_LINK_LOST, 4096, download_end::failure},
        {"slow board, whole image", 20000, 0, NO_LIMIT, 512, false, PELKO_OK, PELKO_OK, 20000,
         download_end::short_packet},
        {"slow board, length", 30000, 20000, NO_LIMIT, 512, false, PELKO_OK, PELKO_OK, 20000,
         download_end::requested_length},
        {"slow board, whole packets", 10240, 0, NO_LIMIT, 1024, false, PELKO_OK, PELKO_OK, 10240,
         download_end::quiet},
        {"board that never stops", 0, 0, 65536, SIZE_MAX, true, PELKO_OK, PELKO_ERROR_BAD_REPLY, 65536,
         download_end::failure},
    };
    for (auto& c : cases) {
        scripted_port* board;
        board_link link = scripted_link(&board);
        script_download(board);
        board->image = pattern(c.image);
        board->pace = c.pace;
        board->endless = c.endless;
        // Both ways of reaching the board on the control side get the same fault, so the row's
        // result does not depend on which of them is used.
        board->control_fault = c.answer;
        board->answer = c.answer;
        std::vector<uint8_t> got;
        auto sink = [&](const uint8_t* bytes, size_t length) {
            got.insert(got.end(), bytes, bytes + length);
            return PELKO_OK;
        };
        download_outcome outcome;
        std::string detail;
        pelko_status status = receive_stream(
            &link, PELKO_EP_BULK_IN, c.length, c.limit, sink, [](uint64_t) {}, &outcome, &detail);
        EXPECT_EQ(status, c.status) << c.name << ": " << detail;
        EXPECT_EQ(outcome.bytes, c.bytes) << c.name;
        EXPECT_EQ(int(outcome.end), int(c.end)) << c.name;
        // Must be fatal: std::equal below takes its length from `got` and would read past the end
        // of the image if too many bytes had come.
        ASSERT_EQ(got.size(), c.bytes) << c.name;
        // The endless row has an empty image, so there is nothing to compare with.
        if (!c.endless) {
            EXPECT_TRUE(std::equal(got.begin(), got.end(), board->image.begin())) << c.name;
        }
        if (c.status != PELKO_OK) {
            // A failed download has to say how far it got, for example "4096 bytes" when the board
            // goes away after one transfer's worth.
            EXPECT_NE(detail.find(std::to_string(c.bytes) + " bytes"), std::string::npos)
                << c.name << ": " << detail;
        }
        // The host resets its side of the endpoint after every download, as the board does its own;
        // a board that went away has no endpoint left.
        EXPECT_EQ(board->halts_cleared,
                  c.status == PELKO_ERROR_LINK_LOST ? std::vector<uint8_t>{} : std::vector<uint8_t>{0x81})
            << c.name;
    }
}

// A transfer that fails part-way (a stall) still brought its bytes: they reach the sink and the
// count, as on the upload side.
TEST(Download, AFailedTransferKeepsTheBytesItBrought) {
    scripted_port* board;
    board_link link = scripted_link(&board);
    script_download(board);
    board->image = pattern(200000);
    // 66536 bytes are 129 packets and 488 bytes, so the fault cannot fall on the end of a packet
    // or of a transfer.
    board->fail_after = 65536 + 1000;
    board->fault = PELKO_ERROR_STALL;
    // Makes the failing transfer report the fault together with the bytes it had brought.
    board->fault_in_transfer = true;
    std::vector<uint8_t> got;
    auto sink = [&](const uint8_t* bytes, size_t length) {
        got.insert(got.end(), bytes, bytes + length);
        return PELKO_OK;
    };
    download_outcome outcome;
    std::string detail;
    EXPECT_EQ(PELKO_ERROR_STALL,
              receive_stream(
                  &link, PELKO_EP_BULK_IN, 0, NO_LIMIT, sink, [](uint64_t) {}, &outcome, &detail));
    EXPECT_EQ(outcome.bytes, 66536u);
    EXPECT_EQ(detail, "download stopped after 66536 bytes: stalled");
    ASSERT_EQ(got.size(), 66536u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), board->image.begin()));
}

TEST(Download, ALocalWriteFailureEndsItAtOnce) {
    scripted_port* board;
    board_link link = scripted_link(&board);
    script_download(board);
    board->image = pattern(100000);
    size_t calls = 0;
    // The first piece is stored and the second is refused, so exactly two calls show that nothing
    // is offered to the sink after its failure.
    auto sink = [&](const uint8_t*, size_t) { return ++calls == 2 ? PELKO_ERROR_FILE : PELKO_OK; };
    download_outcome outcome;
    std::string detail;
    EXPECT_EQ(PELKO_ERROR_FILE,
              receive_stream(
                  &link, PELKO_EP_BULK_IN, 0, NO_LIMIT, sink, [](uint64_t) {}, &outcome, &detail));
    EXPECT_EQ(calls, 2u);
    // Transfers already waiting at the port may still be filled, so the exact number is open.
    // Staying under 50000 of 100000 bytes shows that the rest of the image was not drained first.
    EXPECT_LT(board->sent, board->image.size() / 2);
}

// 16384 is four full transfers of 4096, and 10000 ends in one of 1808. In both cases, and for an
// empty image, the end is told by the two zero-length packets alone.
TEST(Upload, SendsEveryByteAndTwoZeroLengthPackets) {
    struct {
        const char* name;
        size_t size;
        size_t pace;
    } cases[] = {{"fast board", 10000, SIZE_MAX},
                 {"whole transfers", 16384, SIZE_MAX},
                 {"slow board", 10000, 512},
                 {"empty image", 0, SIZE_MAX}};
    for (auto& c : cases) {
        scripted_port* board;
        board_link link = scripted_link(&board);
        script_upload(board);
        board->pace = c.pace;
        const std::vector<uint8_t> image = pattern(c.size);
        size_t offset = 0;
        auto source = [&](uint8_t* buffer, size_t length) {
            // Copies without a bounds check, so it relies on upload_image asking for no more than
            // image.size() bytes in total and in order.
            std::copy_n(image.begin() + ptrdiff_t(offset), length, buffer);
            offset += length;
            return PELKO_OK;
        };
        std::string detail;
        EXPECT_EQ(PELKO_OK, upload_image(
                                &link, image.size(), source, [](uint64_t) {}, &detail))
            << c.name << ": " << detail;
        EXPECT_TRUE(board->received == image) << c.name;
        EXPECT_EQ(board->zero_length_packets, 2u) << c.name;
    }
}

TEST(Upload, FaultsAreReportedWithTheBytesTheBoardTook) {
    struct {
        const char* name;
        // Two ways to stop: past accept_limit the board takes no more and the host has to time
        // out, while past fail_after the transfer itself comes back with `fault`.
        size_t accept_limit, fail_after;
        // `answer` settles what an I/O error means: with the board no longer answering, it is
        // reported as a lost link. `source_status` is a local failure, in which the board has no
        // part.
        pelko_status fault, answer, source_status;
        pelko_status status;
        const char* detail;
        // After a fault on the board's side no end is sent. When only the source fails, the board
        // is still there, and the upload is closed with both zero-length packets even though bytes
        // are missing.
        size_t zero_length_packets;
    } cases[] = {
        {"board takes nothing", 0, SIZE_MAX, PELKO_OK, PELKO_OK, PELKO_OK, PELKO_ERROR_TIMEOUT,
         "the board took 0 bytes of 10000 bytes and then nothing for 10000 ms", 0},
        {"board stops taking", 5000, SIZE_MAX, PELKO_OK, PELKO_OK, PELKO_OK, PELKO_ERROR_TIMEOUT,
         "the board took 5000 bytes of 10000 bytes", 0},
        {"board goes away", SIZE_MAX, 4096, PELKO_ERROR_LINK_LOST, PELKO_OK, PELKO_OK, PELKO_ERROR_LINK_LOST,
         "upload stopped after 4096 bytes", 0},
        {"I/O error, board gone", SIZE_MAX, 4096, PELKO_ERROR_IO, PELKO_ERROR_LINK_LOST, PELKO_OK,
         PELKO_ERROR_LINK_LOST, "upload stopped after 4096 bytes", 0},
        {"source fails", SIZE_MAX, SIZE_MAX, PELKO_OK, PELKO_OK, PELKO_ERROR_FILE, PELKO_ERROR_FILE, "", 2},
    };
    for (auto& c : cases) {
        scripted_port* board;
        board_link link = scripted_link(&board);
        script_upload(board);
        board->accept_limit = c.accept_limit;
        board->fail_after = c.fail_after;
        board->fault = c.fault;
        board->answer = c.answer;
        size_t calls = 0;
        auto source = [&](uint8_t* buffer, size_t length) {
            std::fill_n(buffer, length, uint8_t(0x5A));
            // The first buffer is filled and the second call gives the row's status, so a source
            // failure comes in the middle of the upload. The other rows have PELKO_OK here.
            return ++calls == 2 ? c.source_status : PELKO_OK;
        };
        std::string detail;
        EXPECT_EQ(c.status, upload_image(
                                &link, 10000, source, [](uint64_t) {}, &detail))
            << c.name;
        EXPECT_NE(detail.find(c.detail), std::string::npos) << c.name << ": " << detail;
        EXPECT_EQ(board->zero_length_packets, c.zero_length_packets) << c.name;
    }
}

TEST(ConfirmLink, AnIoErrorIsALostLinkWhenTheBoardStopsAnswering) {
    scripted_port board;
    board.answer = PELKO_OK;
    EXPECT_EQ(PELKO_ERROR_IO, confirm_link(&board, PELKO_ERROR_IO));
    EXPECT_GE(board.answer_checks, 2u); // asked more than once: a board on its way out still answers
    // Now the same I/O error has to turn into a lost link, as the board fails the question too.
    board.answer = PELKO_ERROR_IO;
    EXPECT_EQ(PELKO_ERROR_LINK_LOST, confirm_link(&board, PELKO_ERROR_IO));
    // Only an I/O error is in doubt. A stall passes through unchanged although the board is still
    // set to give no good answer.
    EXPECT_EQ(PELKO_ERROR_STALL, confirm_link(&board, PELKO_ERROR_STALL));
}

// Tests the test double itself. EXPECT_NONFATAL_FAILURE passes only if the statement inside
// records a failure with the given text, so a port that let an unplanned call through silently
// would be caught here.
TEST(ScriptedBoard, FailsTheTestOnACallNobodyScripted) {
    scripted_port board;
    std::vector<uint8_t> reply;
    uint8_t one = 0;
    EXPECT_NONFATAL_FAILURE(board.control_in(make_vendor_request(ORLIX_GET_VERSION), 100, &reply),
                            "a vendor request nobody scripted");
    EXPECT_NONFATAL_FAILURE(board.answers(100), "a GET_STATUS nobody scripted");
    EXPECT_NONFATAL_FAILURE(board.submit(PELKO_EP_BULK_OUT, &one, 1), "a bulk transfer nobody scripted");
    EXPECT_NONFATAL_FAILURE(board.submit(PELKO_EP_BULK_IN, &one, 1), "a bulk transfer nobody scripted");
    EXPECT_NONFATAL_FAILURE(board.clear_halt(PELKO_EP_BULK_IN), "an endpoint reset nobody scripted");
    // With call following on and expected_calls empty, the first call is already one too many. The
    // answer is scripted on the next line so that the failure cannot come from a missing script.
    board.follow_calls = true;
    board.answer = PELKO_OK;
    EXPECT_NONFATAL_FAILURE(board.answers(100), "a call past the expected ones");
}

// The calls an upload and a download make at the port, row by row.
TEST(ScriptedBoard, UploadAndDownloadMakeTheExpectedCalls) {
    // Taken from the functions that build the requests, so the rows hold the same wLength as the
    // real calls.
    const unsigned write_length = make_vendor_request(ORLIX_WRITE_FIRMWARE).wLength;
    const unsigned read_length = make_read_firmware_request(3000).wLength;
    struct {
        const char* name;
        bool upload;
        // Kind of call, then request or endpoint, then length. The upload's 10000 bytes are 4096 +
        // 4096 + 1808. The download's 3000 bytes are asked for as 3072, six whole packets of 512,
        // because the board sends whole packets.
        std::vector<expected_call> calls;
    } cases[] = {
        {"upload of 10000 bytes, then two zero-length packets",
         true,
         {{port_call::vendor_request, ORLIX_WRITE_FIRMWARE, write_length},
          {port_call::bulk, PELKO_EP_BULK_OUT, 4096},
          {port_call::bulk, PELKO_EP_BULK_OUT, 4096},
          {port_call::bulk, PELKO_EP_BULK_OUT, 1808},
          {port_call::bulk, PELKO_EP_BULK_OUT, 0},
          {port_call::bulk, PELKO_EP_BULK_OUT, 0}}},
        {"download of 3000 bytes: whole packets asked for, then the endpoint reset",
         false,
         {{port_call::vendor_request, ORLIX_READ_FIRMWARE, read_length},
          {port_call::bulk, PELKO_EP_BULK_IN, 3072},
          {port_call::clear_halt, PELKO_EP_BULK_IN, 0}}},
    };
    for (auto& c : cases) {
        scripted_port* board;
        board_link link = scripted_link(&board);
        board->image = pattern(10000);
        // Lets the port accept both directions, so that in either row only the list of expected
        // calls decides what is allowed.
        script_write_and_read_back(board);
        board->expected_calls.assign(c.calls.begin(), c.calls.end());
        board->follow_calls = true;
        std::string detail;
        // The source leaves the buffer as it is and the sink drops what it gets, since only the
        // calls and their sizes matter here.
        if (c.upload) {
            EXPECT_EQ(PELKO_OK,
                      upload_image(
                          &link, 10000, [](uint8_t*, size_t) { return PELKO_OK; }, [](uint64_t) {}, &detail))
                << c.name << ": " << detail;
        } else {
            download_outcome outcome;
            EXPECT_EQ(PELKO_OK, download_image(
                                    &link, 3000, [](const uint8_t*, size_t) { return PELKO_OK; },
                                    [](uint64_t) {}, &outcome, &detail))
                << c.name << ": " << detail;
        }
        // The port itself objects to a call that is extra; calls that were left out show only
        // here, as entries still waiting in the list.
        EXPECT_TRUE(board->expected_calls.empty()) << c.name << ": calls expected but not made";
    }
}
