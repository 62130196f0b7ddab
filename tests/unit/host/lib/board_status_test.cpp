// The second generation's requests over the library's seam: what goes on the wire, how a board that
// stalls them is told apart, and what a reply comes back as.
#include <gtest/gtest.h>

#include "board_status.h"
#include "scripted_port.h"

namespace {

std::vector<uint8_t> digest_record(uint8_t operation, uint8_t state) {
    // A record is 64 bytes. Byte 0 repeats the number of the request it answers, and numbers start
    // with their lowest byte, so 0x10 at byte 16 reads as a length of 16.
    std::vector<uint8_t> r(64, 0);
    r[0] = operation;
    r[4] = state;
    r[5] = PELKO_DIGEST_SHA256;
    r[12] = 1;    // digest 1
    r[16] = 0x10; // of 16 bytes
    return r;
}

TEST(BoardStatus, AnOldBoardStallsAndIsToldApart) {
    scripted_port* port;
    board_link link = scripted_link(&port);
    // Starts as true, so the false expected below must have been written by the call.
    bool offered = true;
    std::string detail;
    EXPECT_EQ(board_offers_status(&link, &offered, &detail), PELKO_OK);
    EXPECT_FALSE(offered);
    // A stall here is a proper answer, not an error, so no message may be left behind. The same
    // stall on start_board_digest below is returned as a failure.
    EXPECT_TRUE(detail.empty()) << detail;
    ASSERT_EQ(port->requests.size(), 1u);
    EXPECT_EQ(port->requests[0].bRequest, 12);
    EXPECT_EQ(port->requests[0].wValue, PELKO_STATUS_UPLOAD);

    digest_report digest;
    EXPECT_EQ(start_board_digest(&link, 16, &digest, &detail), PELKO_ERROR_STALL);
}

TEST(BoardStatus, ANewBoardAnswersWithItsRecords) {
    scripted_port* port;
    board_link link = scripted_link(&port);
    // Byte 0 is request 12, the 7 at byte 12 is the upload's number, and 0x10 gives the 16 bytes
    // stored.
    port->replies[ORLIX_GET_STATUS] = {12,   0, 0, 0, 3, 1, 0, 0, 0,    0, 0, 0, 7, 0, 0, 0,
                                       0x10, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0};
    bool offered = false;
    std::string detail;
    ASSERT_EQ(board_offers_status(&link, &offered, &detail), PELKO_OK) << detail;
    EXPECT_TRUE(offered);
    upload_outcome_report outcome{};
    ASSERT_EQ(read_upload_outcome(&link, &outcome, &detail), PELKO_OK) << detail;
    EXPECT_EQ(outcome.state, UPLOAD_STORED);
    EXPECT_EQ(outcome.upload, 7u);
    EXPECT_EQ(outcome.bytes_stored, 16u);

    port->replies[ORLIX_START_DIGEST] = digest_record(14, DIGEST_WORKING);
    digest_report digest{};
    ASSERT_EQ(start_board_digest(&link, 16, &digest, &detail), PELKO_OK) << detail;
    EXPECT_EQ(digest.state, DIGEST_WORKING);
    // Refers to an entry inside `requests`, so it is read before the next call adds one and may
    // move it.
    const vendor_request& start = port->requests.back();
    EXPECT_EQ(start.bRequest, 14);
    EXPECT_EQ(start.wValue, 0);
    EXPECT_EQ(start.wIndex, 16);

    // Both kinds of status come through the same request, and wValue says which record is wanted.
    // The scripted reply ignores that, which lets the last check hand over the wrong record.
    port->replies[ORLIX_GET_STATUS] = digest_record(12, DIGEST_DONE);
    ASSERT_EQ(read_digest_status(&link, &digest, &detail), PELKO_OK) << detail;
    EXPECT_EQ(digest.state, DIGEST_DONE);
    EXPECT_EQ(digest.length, 16u);
    EXPECT_EQ(port->requests.back().wValue, PELKO_STATUS_DIGEST);
    // The digest record where the upload outcome was asked for is a bad reply, not an outcome.
    EXPECT_EQ(read_upload_outcome(&link, &outcome, &detail), PELKO_ERROR_BAD_REPLY);
}

TEST(BoardStatus, ALinkFailureIsNoAnswerAboutTheOffer) {
    scripted_port* port;
    board_link link = scripted_link(&port);
    port->control_fault = PELKO_ERROR_TIMEOUT;
    bool offered = true;
    std::string detail;
    EXPECT_EQ(board_offers_status(&link, &offered, &detail), PELKO_ERROR_TIMEOUT);
    // Cleared here as well, so false means an old board only when the status is PELKO_OK.
    EXPECT_FALSE(offered);
}

} // namespace
