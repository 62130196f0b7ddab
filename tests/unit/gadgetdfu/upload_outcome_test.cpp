// The upload outcome as the host reads it with ORLIX_GET_STATUS, while the real upload worker runs on
// its socket stand-in: the record's bytes after a stored, an unopened, a failed (a write, or the
// final flush), an unfinished and a withdrawn upload; and a digest asked for during an upload, which
// covers the image once stored.
#include "fake_ep0.h"
#include "pelko_protocol.h"
#include "vendor_protocol.h"
#include "worker_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

class UploadOutcome : public WorkerTest {
  protected:
    // The reply to ORLIX_GET_STATUS for the upload outcome.
    bytes outcome() {
        reset_fake_ep0();
        usb_ctrlrequest setup{0xC0, ORLIX_GET_STATUS, PELKO_STATUS_UPLOAD, 0, 255};
        handle_vendor_request(3, &setup);
        if (ep0_log.size() != 1 || ep0_log[0].kind != ep0_transfer::WRITE) return {};
        return ep0_log[0].data;
    }
    // The record the daemon should give, laid out by hand.
    static bytes record(uint8_t state, uint8_t opened, uint8_t error, uint8_t upload, uint16_t received,
                        uint16_t stored) {
        return {12,
                0,
                0,
                0,
                state,
                opened,
                3, // features: named ranges and fills
                0,
                error,
                0,
                0,
                0,
                upload,
                0,
                0,
                0,
                uint8_t(received),
                uint8_t(received >> 8),
                0,
                0,
                0,
                0,
                0,
                0,
                uint8_t(stored),
                uint8_t(stored >> 8),
                0,
                0,
                0,
                0,
                0,
                0};
    }
    bytes digest_status() {
        reset_fake_ep0();
        usb_ctrlrequest setup{0xC0, ORLIX_GET_STATUS, PELKO_STATUS_DIGEST, 0, 255};
        handle_vendor_request(3, &setup);
        return ep0_log.size() == 1 ? ep0_log[0].data : bytes{};
    }
    uint8_t upload() {
        std::lock_guard guard(upload_slot.lock);
        return uint8_t(upload_slot.opened);
    }
};

TEST_F(UploadOutcome, AStoredUploadCountsWhatCameAndWhatWasStored) {
    bytes data = random_bytes(1304, 3);
    open_upload();
    EXPECT_EQ(outcome(), record(1, 1, 0, upload(), 0, 0)) << "receiving";
    send_packet(data.data(), 1000);
    send_packet(data.data() + 1000, 304);
    ASSERT_TRUE(eventually([&] { return outcome() == record(1, 1, 0, upload(), 1304, 1304); }))
        << "still receiving: no closing packet yet";
    send_packet(nullptr, 0);
    EXPECT_TRUE(eventually([&] { return outcome() == record(3, 1, 0, upload(), 1304, 1304); }));
    EXPECT_EQ(fdFirmware.load(), 0) << "closed before it counts as stored";
}

TEST_F(UploadOutcome, AnImageThatDoesNotOpenSaysWhy) {
    std::string missing = image + ".missing";
    board_paths.firmware = missing.c_str();
    open_upload();
    EXPECT_EQ(outcome(), record(5, 0, ENOENT, upload(), 0, 0));
}

TEST_F(UploadOutcome, AWriteThatFailsKeepsItsErrno) {
    open_unwritable_upload();
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    send_packet(data, 5);
    ASSERT_TRUE(eventually([&] { return fdFirmware.load() == 0; }));
    // The closing packet that follows changes nothing.
    send_packet(nullptr, 0);
    ASSERT_TRUE(eventually([&] { return drained(); }));
    EXPECT_EQ(outcome(), record(5, 1, EBADF, upload(), 5, 0));
}

// The flush before the image is closed is the last word of the storage on the whole upload.
TEST_F(UploadOutcome, AFinalFlushThatFailsKeepsItsErrno) {
    fsyncs_before_failure.store(1); // the chunk's own flush
    open_upload();
    send_image(random_bytes(1000, 5));
    ASSERT_TRUE(eventually([&] { return fdFirmware.load() == 0; }));
    EXPECT_TRUE(eventually([&] { return outcome() == record(5, 1, EIO, upload(), 1000, 1000); }))
        << "a stored upload after all";
    stop();
    EXPECT_EQ(count_lines(log.err, "Flush to storage failed (Input/output error)"), 1u);
}

TEST_F(UploadOutcome, AReadThePauseCutsWithdrawsTheUpload) {
    select_always_ready.store(true);
    bytes data = random_bytes(1000, 4);
    open_upload();
    send_packet(data.data(), 1000);
    ASSERT_TRUE(eventually([&] {
        std::scoped_lock guard(upload_slot.lock, fsync_sizes_lock);
        return fsync_sizes.size() == 1 && upload_slot.phase == WORKER_ENDPOINT_IO;
    }));
    pause_workers();
    EXPECT_EQ(outcome(), record(4, 1, 0, upload(), 1000, 1000));
    resume_workers();
}

TEST_F(UploadOutcome, ANewUploadReplacesTheRecord) {
    open_upload();
    uint8_t first = upload();
    send_image({1, 2, 3});
    ASSERT_TRUE(eventually([&] { return fdFirmware.load() == 0; }));
    open_upload();
    EXPECT_EQ(upload(), first + 1);
    EXPECT_EQ(outcome(), record(1, 1, 0, uint8_t(first + 1), 0, 0));
}

TEST_F(UploadOutcome, ADigestAskedForDuringAnUploadWaitsUntilItIsStored) {
    ASSERT_TRUE(write_file(image, "xyz"));
    open_upload();
    send_packet(reinterpret_cast<const uint8_t*>("ab"), 2);
    ASSERT_TRUE(eventually([&] { return outcome()[16] == 2; }));
    reset_fake_ep0();
    usb_ctrlrequest start{0xC0, ORLIX_START_DIGEST, 0, 3, 255};
    handle_vendor_request(3, &start);
    ASSERT_EQ(ep0_log.size(), 1u);
    ASSERT_EQ(ep0_log[0].data.size(), 64u);
    usleep(50000);
    EXPECT_EQ(digest_status()[4], DIGEST_WORKING) << "the upload is still open";
    send_packet(reinterpret_cast<const uint8_t*>("c"), 1);
    send_packet(nullptr, 0);
    bytes done;
    ASSERT_TRUE(eventually([&] { return (done = digest_status())[4] != DIGEST_WORKING; }));
    // sha256sum of "abc": the image as the upload left it, not as it was when the digest was asked for.
    const uint8_t abc[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                           0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                           0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    EXPECT_EQ(done[4], DIGEST_DONE);
    EXPECT_EQ(bytes(done.begin() + 32, done.end()), bytes(std::begin(abc), std::end(abc)));
}

} // namespace
