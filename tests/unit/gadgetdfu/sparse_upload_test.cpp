// The sparse upload (ORLIX_WRITE_SPARSE) as the host drives it, with the real upload worker on its
// socket stand-in: the extents land at their offsets over a pre-filled image and every other byte keeps
// its pattern, however the transfers cut the headers; a stream that breaks a rule is withdrawn with the
// rule's errno and nothing after the refusal is written; the digest with N = 0 covers the extents.
#include <openssl/sha.h>

#include "fake_ep0.h"
#include "pelko_protocol.h"
#include "vendor_protocol.h"
#include "worker_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint64_t FLASH_SIZE = 2 * 1048576 + 3000;

struct extent {
    uint64_t offset;
    uint64_t length;
};

bytes header(uint64_t offset, uint64_t length, uint32_t magic = PELKO_EXTENT_MAGIC) {
    orlix_extent_header h = {htole32(magic), 0, htole64(offset), htole64(length)};
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&h);
    return bytes(raw, raw + sizeof h);
}

// The bytes an extent carries: a pattern of its own, so that a byte written at the wrong place shows.
bytes extent_data(const extent& e) {
    return random_bytes(e.length, static_cast<unsigned>(e.offset * 7 + e.length));
}

void append(bytes& to, const bytes& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// The stream of `extents` with their data, and the end header unless `end` is false.
bytes stream_of(const std::vector<extent>& extents, bool end = true) {
    bytes stream;
    for (const extent& e : extents) {
        append(stream, header(e.offset, e.length));
        append(stream, extent_data(e));
    }
    if (end) append(stream, header(0, 0));
    return stream;
}

class SparseUpload : public WorkerTest {
  protected:
    std::string card;
    bytes pattern;

    // The image a regular file on the flash of `card`, filled with a pattern as far as the flash goes.
    void SetUp() override {
        WorkerTest::SetUp();
        card = temp_file_with();
        struct stat status = {};
        ASSERT_EQ(stat(card.c_str(), &status), 0);
        block_device_inode.store(status.st_ino);
        block_device_size.store(FLASH_SIZE);
        board_paths.mmc_device = card.c_str();
        pattern = random_bytes(FLASH_SIZE, 99);
        ASSERT_TRUE(write_file(image, pattern));
        allow_chunk_packets();
    }
    void TearDown() override {
        WorkerTest::TearDown();
        unlink(card.c_str());
    }

    bytes vendor_in(uint8_t bRequest, uint16_t wValue = 0) {
        reset_fake_ep0();
        usb_ctrlrequest setup{0xC0, bRequest, wValue, 0, 255};
        handle_vendor_request(3, &setup);
        if (ep0_log.size() != 1 || ep0_log[0].kind != ep0_transfer::WRITE) return {};
        return ep0_log[0].data;
    }
    orlix_upload_outcome outcome() {
        bytes reply = vendor_in(ORLIX_GET_STATUS, PELKO_STATUS_UPLOAD);
        orlix_upload_outcome record = {};
        if (reply.size() == sizeof record) memcpy(&record, reply.data(), sizeof record);
        return record;
    }
    bool ended() {
        uint8_t state = outcome().state;
        return fdFirmware.load() == 0 && state != UPLOAD_RECEIVING && state != UPLOAD_STORING;
    }
    // Opens a sparse upload, checks its reply, sends `stream` in transfers of `packet` bytes and the
    // closing zero-length packet, and waits for the upload to end.
    void upload(const bytes& stream, size_t packet) {
        bytes reply = vendor_in(ORLIX_WRITE_SPARSE);
        ASSERT_EQ(reply.size(), 32u);
        orlix_upload_outcome opened;
        memcpy(&opened, reply.data(), sizeof opened);
        EXPECT_EQ(opened.operation, ORLIX_WRITE_SPARSE);
        EXPECT_EQ(opened.state, UPLOAD_RECEIVING);
        EXPECT_EQ(opened.image_opened, 1);
        {
            std::lock_guard guard(upload_slot.lock);
            EXPECT_EQ(le32toh(opened.upload), upload_slot.opened);
        }
        send_image(stream, packet);
        ASSERT_TRUE(eventually([&] { return ended(); }));
    }
    // The image must hold the data of `written` and the pattern everywhere else.
    void expect_image(const std::vector<extent>& written) {
        bytes expected = pattern;
        for (const extent& e : written) {
            bytes data = extent_data(e);
            std::copy(data.begin(), data.end(), expected.begin() + e.offset);
        }
        bytes actual = read_file(image);
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t at = 0; at < actual.size(); ++at)
            ASSERT_EQ(actual[at], expected[at]) << "first difference at " << at;
    }
};

TEST_F(SparseUpload, ExtentsLandAtTheirOffsetsAndEveryOtherByteStays) {
    // Neighbours, one past a chunk, the flash's last bytes; in transfers that cut headers anywhere.
    const std::vector<extent> small = {{0, 100}, {100, 50}, {4097, 3000}, {FLASH_SIZE - 10, 10}};
    const std::vector<extent> large = {{0, 100}, {100, 50}, {8192, 1048576 + 17}, {FLASH_SIZE - 10, 10}};
    struct {
        const std::vector<extent>& extents;
        size_t packet;
    } cases[] = {{small, 1}, {small, 23}, {small, 25}, {large, 65536}, {large, 1048576}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packet);
        ASSERT_TRUE(write_file(image, pattern));
        upload(stream_of(c.extents), c.packet);
        uint64_t total = 0;
        for (const extent& e : c.extents)
            total += e.length;
        orlix_upload_outcome done = outcome();
        EXPECT_EQ(done.state, UPLOAD_STORED);
        EXPECT_EQ(le32toh(uint32_t(done.error)), 0u);
        EXPECT_EQ(le64toh(done.bytes_received), total);
        EXPECT_EQ(le64toh(done.bytes_stored), total);
        expect_image(c.extents);
    }
}

TEST_F(SparseUpload, AStreamThatBreaksARuleIsWithdrawnAndNothingAfterItIsWritten) {
    const extent first = {0, 64}, later = {1048576, 64};
    auto with_tail = [&](bytes hostile) {
        bytes stream = stream_of({first}, false);
        append(stream, hostile);
        append(stream, stream_of({later})); // well-formed, and never to be written
        return stream;
    };
    auto bad_magic = header(4096, 10, 0x12345678);
    // The extents up to the bound are written, the one past it not.
    std::vector<extent> up_to_bound = {first};
    for (uint64_t i = 1; i <= PELKO_EXTENT_COUNT_MAX; ++i)
        up_to_bound.push_back({64 + i, 1});
    bytes too_many = stream_of(up_to_bound, false);
    up_to_bound.pop_back();
    append(too_many, stream_of({later}));
    const bytes cut_data = extent_data({128, 100});
    bytes cut_short = stream_of({first}, false);
    append(cut_short, header(128, 100));
    append(cut_short, bytes(cut_data.begin(), cut_data.begin() + 50));
    bytes cut_before_data = stream_of({first}, false);
    append(cut_before_data, header(128, 100));
    struct {
        const char* name;
        bytes stream;
        int error;
        std::vector<extent> written;
        const char* line;
    } cases[] = {
        {"past the flash",
         with_tail(stream_of({{FLASH_SIZE - 10, 11}}, false)),
         ENOSPC,
         {first},
         "Sparse upload refused: extent 2 at 2100142 of 11 bytes ends past the flash size 2100152"},
        {"overlap",
         with_tail(stream_of({{32, 10}}, false)),
         ERANGE,
         {first},
         "Sparse upload refused: extent 2 at 32 starts before the end of the one before, 64"},
        {"absurd length",
         with_tail(header(4096, PELKO_EXTENT_LENGTH_MAX + 1)),
         EFBIG,
         {first},
         "Sparse upload refused: extent 2 at 4096 is 68719476736 bytes long"},
        {"bad magic",
         with_tail(bad_magic),
         EBADMSG,
         {first},
         "Sparse upload refused: header 2 has magic 0x12345678 and flags 0x0: the stream is out of step "
         "with its headers"},
        {"too many", too_many, E2BIG, up_to_bound, "Sparse upload refused: more than 65536 extents"},
        {"cut short", cut_short, ENODATA, {}, nullptr},
        {"cut before its data",
         cut_before_data,
         ENODATA,
         {first},
         "Sparse upload refused: the stream ended 100 bytes short of the end of extent 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(image, pattern));
        {
            std::lock_guard guard(fsync_sizes_lock);
            fsync_sizes.clear();
        }
        upload(c.stream, 65536);
        orlix_upload_outcome done = outcome();
        EXPECT_EQ(done.state, UPLOAD_WITHDRAWN);
        EXPECT_EQ(int(le32toh(uint32_t(done.error))), c.error);
        if (c.stream == cut_short) {
            // The data that came before the zero-length packet cut the extent short is stored.
            bytes expected = pattern;
            bytes a = extent_data(first);
            std::copy(a.begin(), a.end(), expected.begin());
            std::copy(cut_data.begin(), cut_data.begin() + 50, expected.begin() + 128);
            EXPECT_TRUE(read_file(image) == expected);
        } else {
            expect_image(c.written);
        }
    }
    stop();
    for (const auto& c : cases)
        EXPECT_EQ(c.line ? count_lines(log.err, c.line) : 1u, 1u) << c.name;
    EXPECT_EQ(
        count_lines(log.err, "Sparse upload refused: the stream ended 50 bytes short of the end of extent 2"),
        1u);
}

TEST_F(SparseUpload, TheDigestOfNoLengthCoversTheExtentsOfAStoredSparseUpload) {
    upload(stream_of({{1, 2}}, false), 65536);
    ASSERT_EQ(outcome().state, UPLOAD_WITHDRAWN);
    EXPECT_TRUE(vendor_in(ORLIX_START_DIGEST).empty()) << "stalled after a withdrawn sparse upload";

    const std::vector<extent> extents = {{5, 4000}, {4005, 10}, {8192, 1048576 + 3}, {FLASH_SIZE - 1, 1}};
    upload(stream_of(extents), 1048576);
    ASSERT_EQ(outcome().state, UPLOAD_STORED);
    bytes all;
    for (const extent& e : extents)
        append(all, extent_data(e));
    uint8_t expected[SHA256_DIGEST_LENGTH];
    SHA256(all.data(), all.size(), expected);

    bytes started = vendor_in(ORLIX_START_DIGEST);
    ASSERT_EQ(started.size(), 64u);
    EXPECT_EQ(started[0], ORLIX_START_DIGEST);
    bytes done;
    ASSERT_TRUE(eventually([&] {
        done = vendor_in(ORLIX_GET_STATUS, PELKO_STATUS_DIGEST);
        return done.size() == 64 && done[4] != DIGEST_WORKING;
    }));
    orlix_digest_status record;
    memcpy(&record, done.data(), sizeof record);
    EXPECT_EQ(record.state, DIGEST_DONE);
    EXPECT_EQ(le64toh(record.length), all.size());
    EXPECT_EQ(bytes(record.sha256, record.sha256 + 32), bytes(expected, expected + 32));

    // After a plain upload, N = 0 names nothing again.
    open_upload();
    send_image({1, 2, 3});
    ASSERT_TRUE(eventually([&] { return ended(); }));
    EXPECT_TRUE(vendor_in(ORLIX_START_DIGEST).empty());
}

TEST_F(SparseUpload, AnImageWithoutAKnownFlashSizeDoesNotOpen) {
    board_paths.mmc_device = "/nonexistent/card";
    bytes reply = vendor_in(ORLIX_WRITE_SPARSE);
    ASSERT_EQ(reply.size(), 32u);
    orlix_upload_outcome opened;
    memcpy(&opened, reply.data(), sizeof opened);
    EXPECT_EQ(opened.state, UPLOAD_FAILED);
    EXPECT_EQ(opened.image_opened, 0);
    EXPECT_EQ(int(le32toh(uint32_t(opened.error))), ENOENT);
    EXPECT_EQ(fdFirmware.load(), -1);
}

// On a block device the whole pages of an extent go direct from an aligned copy, its head and tail
// through the page cache, however the transfers cut it: the end of a transfer's data that stops
// inside a page waits for the transfer that completes the page. The image file stands in for the
// device.
TEST_F(SparseUpload, OnABlockDeviceOnlyTheHeadAndTailOfAnExtentGoThroughThePageCache) {
    int probe = open(image.c_str(), O_WRONLY | O_DIRECT);
    if (probe < 0) GTEST_SKIP() << "the file system of " << image << " takes no O_DIRECT";
    close(probe);
    struct stat status = {};
    ASSERT_EQ(stat(image.c_str(), &status), 0);
    block_device_inode.store(status.st_ino);
    using writes = std::vector<block_device_write>;
    struct {
        std::vector<extent> extents;
        writes expected;
    } cases[] = {
        {{{3 * 4096 + 100, 3 * 4096 + 50}, {8 * 4096, 4096}, {9 * 4096, 10}},
         {{3996, false}, {8192, true}, {150, false}, {4096, true}, {10, false}}},
        // Three transfers, each cut 24 bytes (a header) off the pages.
        {{{100, 2 * 1048576 + 2000}}, {{3996, false}, {1044480, true}, {1048576, true}, {2100, false}}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(write_file(image, pattern));
        {
            std::lock_guard guard(block_device_writes_lock);
            block_device_writes.clear();
        }
        upload(stream_of(c.extents), 1048576);
        EXPECT_EQ(outcome().state, UPLOAD_STORED);
        expect_image(c.extents);
        std::lock_guard guard(block_device_writes_lock);
        EXPECT_EQ(block_device_writes, c.expected);
    }
}

// The end of a transfer held back for the next one is written alone when the host sends nothing more
// for a while: a drain (before a download, a reboot, the daemon's end) waits for it and finds every
// byte received stored.
TEST_F(SparseUpload, DataHeldBackForTheNextTransferIsStoredWhenTheHostPauses) {
    const extent e = {5, 3 * 4096};
    bytes reply = vendor_in(ORLIX_WRITE_SPARSE);
    ASSERT_EQ(reply.size(), 32u);
    bytes first = stream_of({e}, false);
    first.resize(first.size() - 100); // the extent goes on past this transfer
    send_packet(first.data(), first.size());
    ASSERT_TRUE(eventually([&] { return le64toh(outcome().bytes_received) == first.size() - 24; }));
    EXPECT_TRUE(wait_upload_stored(5000, nullptr));
    orlix_upload_outcome now = outcome();
    EXPECT_EQ(now.state, UPLOAD_RECEIVING);
    EXPECT_EQ(le64toh(now.bytes_stored), first.size() - 24);
    bytes expected = pattern;
    bytes data = extent_data(e);
    std::copy(data.begin(), data.end() - 100, expected.begin() + e.offset);
    EXPECT_TRUE(read_file(image) == expected);

    // The rest still lands after it, and the upload is stored whole.
    bytes rest = stream_of({e});
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(first.size()));
    send_image(rest, 1048576);
    ASSERT_TRUE(eventually([&] { return ended(); }));
    EXPECT_EQ(outcome().state, UPLOAD_STORED);
    expect_image({e});
}

} // namespace
