// The board's own account of an upload and its digest of the stored image, over the real link: the
// upload outcome after a write by the host tool and after an image that does not open, and digests
// polled to their end and checked against the SHA-256 of what was written, on a file and on the card.
#include <unistd.h>

#include <cerrno>

#include "board_status.h"
#include "board_support.h"
#include "sha256.h"

namespace {

constexpr size_t MiB = 1048576;

class BoardStatus : public LinkedBoardTest {
  protected:
    // The host tool needs the board to itself while it runs.
    int pelkodfu(const std::string& arguments) {
        close_board(&link_);
        int status = shell("pelkodfu " + arguments);
        open_link(&link_);
        return status;
    }
    // Starts the digest of the image's first `length` bytes and polls it to its end.
    digest_report digest_of(uint64_t length) {
        digest_report report{};
        std::string detail;
        EXPECT_EQ(PELKO_OK, start_board_digest(&link_, length, &report, &detail)) << detail;
        EXPECT_EQ(DIGEST_WORKING, report.state);
        EXPECT_EQ(length, report.length);
        EXPECT_TRUE(wait_for(
            [&] {
                return read_digest_status(&link_, &report, &detail) == PELKO_OK &&
                       report.state != DIGEST_WORKING;
            },
            120000))
            << detail;
        return report;
    }
    // The board's digest in the form of sha256_hex.
    static std::string hex(const digest_report& report) {
        std::string text;
        char pair[3];
        for (uint8_t byte : report.sha256) {
            snprintf(pair, sizeof pair, "%02x", byte);
            text += pair;
        }
        return text;
    }
};

TEST_F(BoardStatus, AnImageWrittenByTheHostToolIsStoredAndItsDigestMatches) {
    bool offered = false;
    std::string detail;
    ASSERT_EQ(PELKO_OK, board_offers_status(&link_, &offered, &detail)) << detail;
    EXPECT_TRUE(offered);
    upload_outcome_report outcome{};
    ASSERT_EQ(PELKO_OK, read_upload_outcome(&link_, &outcome, &detail)) << detail;
    EXPECT_EQ(UPLOAD_NONE, outcome.state) << "no upload since the daemon started";

    const auto image = random_bytes(3 * MiB + 5, 41);
    write_file("/root/image", image);
    ASSERT_EQ(0, pelkodfu("write /root/image"));
    ASSERT_EQ(PELKO_OK, read_upload_outcome(&link_, &outcome, &detail)) << detail;
    EXPECT_EQ(UPLOAD_STORED, outcome.state);
    EXPECT_TRUE(outcome.image_opened);
    EXPECT_EQ(0, outcome.error);
    EXPECT_EQ(1u, outcome.upload);
    EXPECT_EQ(image.size(), outcome.bytes_received);
    EXPECT_EQ(image.size(), outcome.bytes_stored);

    digest_report digest = digest_of(image.size());
    EXPECT_EQ(DIGEST_DONE, digest.state);
    EXPECT_EQ(PELKO_DIGEST_SHA256, digest.algorithm);
    EXPECT_EQ(image.size(), digest.bytes_hashed);
    EXPECT_EQ(sha256_hex(image.data(), image.size()), hex(digest));
    // Its first bytes only; then more than the image holds.
    digest = digest_of(1000);
    EXPECT_EQ(sha256_hex(image.data(), 1000), hex(digest));
    digest = digest_of(image.size() + 1);
    EXPECT_EQ(DIGEST_FAILED, digest.state);
    EXPECT_EQ(ENODATA, digest.error);
    EXPECT_EQ(image.size(), digest.bytes_hashed);
    EXPECT_TRUE(daemon_running());
}

// On the card the digest reads past the page cache (O_DIRECT).
TEST_F(BoardStatus, DigestOfAnImageOnTheCard) {
    ASSERT_EQ(0, shell("rm -f /tmp/firmware && ln -s /dev/mmcblk0 /tmp/firmware"));
    const auto image = random_bytes(5 * MiB + 3, 42);
    EXPECT_EQ(PELKO_OK, upload(&link_, image));
    digest_report digest = digest_of(image.size());
    EXPECT_EQ(DIGEST_DONE, digest.state);
    EXPECT_EQ(sha256_hex(image.data(), image.size()), hex(digest));
    ASSERT_EQ(0, shell("rm /tmp/firmware"));
}

TEST_F(BoardStatus, AnImageThatDoesNotOpenIsReportedWithItsErrno) {
    ASSERT_EQ(0, shell("rm /tmp/firmware"));
    std::vector<uint8_t> reply;
    std::string detail;
    ASSERT_EQ(PELKO_OK, run_vendor_request(&link_, ORLIX_WRITE_FIRMWARE,
                                           make_vendor_request(ORLIX_WRITE_FIRMWARE), &reply, &detail))
        << detail;
    EXPECT_EQ("Error", reply_payload_text(reply.data(), reply.size())) << "the first generation's reply";
    upload_outcome_report outcome{};
    ASSERT_EQ(PELKO_OK, read_upload_outcome(&link_, &outcome, &detail)) << detail;
    EXPECT_EQ(UPLOAD_FAILED, outcome.state);
    EXPECT_FALSE(outcome.image_opened);
    EXPECT_EQ(ENOENT, outcome.error);
    EXPECT_EQ(1u, outcome.upload);
    digest_report digest = digest_of(1);
    EXPECT_EQ(DIGEST_FAILED, digest.state);
    EXPECT_EQ(ENOENT, digest.error);
}

} // namespace
