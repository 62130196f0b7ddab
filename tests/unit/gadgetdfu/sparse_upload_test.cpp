// The sparse upload (ORLIX_WRITE_SPARSE) as the host drives it, with the real upload worker on its
// socket stand-in: the extents land at their offsets over a pre-filled image and every other byte keeps
// its pattern, however the transfers cut the headers; a stream that breaks a rule is withdrawn with the
// rule's errno and nothing after the refusal is written; the digest with N = 0 covers the extents.
#include <openssl/sha.h>

#include <optional>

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

bytes header(uint64_t offset, uint64_t length, uint32_t magic = PELKO_EXTENT_MAGIC, uint32_t flags = 0) {
    orlix_extent_header h = {htole32(magic), htole32(flags), htole64(offset), htole64(length)};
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

    bytes vendor_in(uint8_t bRequest, uint16_t wValue = 0, uint16_t wIndex = 0) {
        reset_fake_ep0();
        usb_ctrlrequest setup{0xC0, bRequest, wValue, wIndex, 255};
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
    // Opens a sparse upload (or with `form` a range list), checks its reply, sends `stream` in transfers
    // of `packet` bytes and the closing zero-length packet, and waits for the upload to end.
    void upload(const bytes& stream, size_t packet, int form = -1, uint16_t block_units = 0) {
        const uint8_t op = form < 0 ? ORLIX_WRITE_SPARSE : ORLIX_NAME_RANGES;
        bytes reply = vendor_in(op, uint16_t(std::max(form, 0)), block_units);
        ASSERT_EQ(reply.size(), 32u);
        orlix_upload_outcome opened;
        memcpy(&opened, reply.data(), sizeof opened);
        EXPECT_EQ(opened.operation, op);
        EXPECT_EQ(le16toh(opened.features), PELKO_FEATURE_NAMED_RANGES | PELKO_FEATURE_FILL);
        EXPECT_EQ(opened.state, UPLOAD_RECEIVING);
        EXPECT_EQ(opened.image_opened, 1);
        {
            std::lock_guard guard(upload_slot.lock);
            EXPECT_EQ(le32toh(opened.upload), upload_slot.opened);
        }
        send_image(stream, packet);
        ASSERT_TRUE(eventually([&] { return ended(); }));
    }
    // The pattern with the data of `written` over it.
    bytes image_after(const std::vector<extent>& written) {
        bytes expected = pattern;
        for (const extent& e : written) {
            bytes data = extent_data(e);
            std::copy(data.begin(), data.end(), expected.begin() + e.offset);
        }
        return expected;
    }
    // Starts the digest of N = 0 and waits for its end: the final record, or none when stalled.
    std::optional<orlix_digest_status> digest_of_latest() {
        bytes started = vendor_in(ORLIX_START_DIGEST);
        if (started.size() != 64) return std::nullopt;
        bytes done;
        EXPECT_TRUE(eventually([&] {
            done = vendor_in(ORLIX_GET_STATUS, PELKO_STATUS_DIGEST);
            return done.size() == 64 && done[4] != DIGEST_WORKING;
        }));
        orlix_digest_status record = {};
        memcpy(&record, done.data(), std::min(done.size(), sizeof record));
        return record;
    }
    // The image must hold the data of `written` and the pattern everywhere else.
    void expect_image(const std::vector<extent>& written) { expect_image_bytes(image_after(written)); }
    void expect_image_bytes(const bytes& expected) {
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
    SKIP_UNLESS_DIRECT_IO(image);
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

namespace {

// A fill extent: its header and pattern.
bytes fill_of(const extent& e, const bytes& pattern) {
    bytes stream = header(e.offset, e.length, PELKO_EXTENT_MAGIC, PELKO_EXTENT_FILL);
    append(stream, pattern);
    return stream;
}

// A range list naming `ranges`.
bytes list_of(const std::vector<extent>& ranges) {
    bytes stream;
    for (const extent& e : ranges)
        append(stream, header(e.offset, e.length, PELKO_EXTENT_MAGIC, PELKO_EXTENT_NAMED));
    append(stream, header(0, 0));
    return stream;
}

// What the board's digest of `ranges` of `flash` must be, whole (one digest) or per block of
// `block_size`: each range (block) after its offset and length, 8 bytes little-endian each.
std::vector<bytes> bound_digests(const bytes& flash, const std::vector<extent>& ranges,
                                 uint64_t block_size = 0) {
    auto sha256 = [](const bytes& in) {
        bytes out(32);
        SHA256(in.data(), in.size(), out.data());
        return out;
    };
    std::vector<bytes> digests;
    bytes whole, block_digests;
    for (const extent& range : ranges)
        for (uint64_t at = 0; at < range.length; at += block_size ? block_size : range.length) {
            const uint64_t length = block_size ? std::min(block_size, range.length - at) : range.length;
            const uint64_t prefix[2] = {htole64(range.offset + at), htole64(length)};
            bytes piece(reinterpret_cast<const uint8_t*>(prefix),
                        reinterpret_cast<const uint8_t*>(prefix) + 16);
            piece.insert(piece.end(), flash.begin() + long(range.offset + at),
                         flash.begin() + long(range.offset + at + length));
            append(whole, piece);
            if (!block_size) continue;
            digests.push_back(sha256(piece));
            append(block_digests, digests.back());
        }
    digests.push_back(sha256(block_size ? block_digests : whole));
    return digests; // the block digests, then the digest's own
}

} // namespace

// A fill writes its pattern over its length, whatever their alignment and however long (past one
// chunk of the writer), between data extents; it counts its length as stored, and the digest covers it.
TEST_F(SparseUpload, FillsWriteTheirPatternOverTheirLength) {
    const bytes fill_pattern = {0x11, 0x22, 0x33, 0x44};
    const extent data_before = {0, 4099}, fill = {4099 + 2, 1048576 + 4096 + 7},
                 data_after = {fill.offset + fill.length, 5};
    const extent tail_fill = {FLASH_SIZE - 3, 3};
    bytes stream;
    append(stream, header(data_before.offset, data_before.length));
    append(stream, extent_data(data_before));
    append(stream, fill_of(fill, fill_pattern));
    append(stream, header(data_after.offset, data_after.length));
    append(stream, extent_data(data_after));
    append(stream, fill_of(tail_fill, fill_pattern));
    append(stream, header(0, 0));
    for (size_t packet : {size_t{7}, size_t{1048576}}) {
        SCOPED_TRACE(packet);
        ASSERT_TRUE(write_file(image, pattern));
        upload(stream, packet);
        orlix_upload_outcome done = outcome();
        EXPECT_EQ(done.state, UPLOAD_STORED);
        const uint64_t written = data_before.length + fill.length + data_after.length + tail_fill.length;
        EXPECT_EQ(le64toh(done.bytes_stored), written);
        bytes expected = image_after({data_before, data_after});
        for (const extent& f : {fill, tail_fill})
            for (uint64_t i = 0; i < f.length; ++i)
                expected[f.offset + i] = fill_pattern[i % 4];
        expect_image_bytes(expected);
        // The named digest of what was written sees the fills as stored.
        const std::vector<extent> ranges = {data_before, fill, data_after, tail_fill};
        upload(list_of(ranges), packet, PELKO_RANGES_WHOLE);
        std::optional<orlix_digest_status> digest = digest_of_latest();
        ASSERT_TRUE(digest);
        EXPECT_EQ(digest->state, DIGEST_DONE);
        EXPECT_EQ(bytes(digest->sha256, digest->sha256 + 32), bound_digests(expected, ranges).back());
    }
}

// The digest of a range list reads each range from where it is named, and binds its place: the same
// bytes named elsewhere, or ranges cut otherwise, give another digest.
TEST_F(SparseUpload, ARangeListDigestHashesTheNamedRangesBoundToTheirPlace) {
    const std::vector<extent> extents = {{5, 4000}, {4005, 10}, {8192, 1048576 + 3}, {FLASH_SIZE - 1, 1}};
    upload(stream_of(extents), 1048576);
    ASSERT_EQ(outcome().state, UPLOAD_STORED);
    const bytes flash = image_after(extents);
    struct {
        const char* name;
        std::vector<extent> ranges;
    } cases[] = {
        {"as written", extents},
        {"shifted by a page", {{5 + 4096, 4000}, {4005 + 4096, 10}}},
        {"one range for two", {{5, 4010}}},
        {"an empty list", {}},
    };
    std::vector<bytes> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        upload(list_of(c.ranges), 65536, PELKO_RANGES_WHOLE);
        ASSERT_EQ(outcome().state, UPLOAD_STORED);
        EXPECT_EQ(outcome().bytes_received, 0u);
        std::optional<orlix_digest_status> digest = digest_of_latest();
        ASSERT_TRUE(digest);
        ASSERT_EQ(digest->state, DIGEST_DONE);
        uint64_t total = 0;
        for (const extent& e : c.ranges)
            total += e.length;
        EXPECT_EQ(le64toh(digest->length), total);
        bytes got(digest->sha256, digest->sha256 + 32);
        EXPECT_EQ(got, bound_digests(flash, c.ranges).back());
        for (const bytes& other : seen)
            EXPECT_NE(got, other);
        seen.push_back(got);
    }
    expect_image(extents); // a range list writes nothing
}

// The block form: one digest per block of each range, paged out by PELKO_STATUS_BLOCKS; too many
// blocks fail the digest, and a list that breaks a rule leaves nothing to digest.
TEST_F(SparseUpload, BlockDigestsComePageByPageAndAreBounded) {
    const std::vector<extent> ranges = {{5, 4096 * 5 + 3}, {65536, 4096}, {FLASH_SIZE - 4097, 4097}};
    upload(list_of(ranges), 65536, PELKO_RANGES_BLOCKS, 1);
    ASSERT_EQ(outcome().state, UPLOAD_STORED);
    EXPECT_TRUE(vendor_in(ORLIX_GET_STATUS, PELKO_STATUS_BLOCKS, 0).empty()) << "no digest done yet";
    std::optional<orlix_digest_status> digest = digest_of_latest();
    ASSERT_TRUE(digest);
    ASSERT_EQ(digest->state, DIGEST_DONE);
    const std::vector<bytes> expected = bound_digests(pattern, ranges, 4096);
    ASSERT_EQ(expected.size(), 6u + 1u + 2u + 1u);
    EXPECT_EQ(bytes(digest->sha256, digest->sha256 + 32), expected.back());
    std::vector<bytes> paged;
    for (uint16_t first = 0; first < 9; first += PELKO_BLOCK_DIGESTS_PER_PAGE) {
        bytes reply = vendor_in(ORLIX_GET_STATUS, PELKO_STATUS_BLOCKS, first);
        ASSERT_EQ(reply.size(), sizeof(orlix_block_digests));
        orlix_block_digests page;
        memcpy(&page, reply.data(), sizeof page);
        EXPECT_EQ(le32toh(page.first), first);
        EXPECT_EQ(le32toh(page.blocks), 9u);
        EXPECT_EQ(page.digest, digest->digest);
        for (size_t i = 0; i < PELKO_BLOCK_DIGESTS_PER_PAGE && first + i < 9; ++i)
            paged.emplace_back(page.sha256[i], page.sha256[i] + 32);
        if (first + PELKO_BLOCK_DIGESTS_PER_PAGE > 9) {
            EXPECT_EQ(bytes(page.sha256[2], page.sha256[2] + 32), bytes(32, 0)) << "past the last block";
        }
    }
    EXPECT_EQ(paged, std::vector<bytes>(expected.begin(), expected.end() - 1));
    EXPECT_TRUE(vendor_in(ORLIX_GET_STATUS, PELKO_STATUS_BLOCKS, 9).empty()) << "past the last block";

    // 300 MiB in blocks of 4 KiB: past the bound, refused before a byte is read.
    block_device_size.store(uint64_t{1} << 30);
    upload(list_of({{0, 300 * 1048576}}), 65536, PELKO_RANGES_BLOCKS, 1);
    digest = digest_of_latest();
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->state, DIGEST_FAILED);
    EXPECT_EQ(int(le32toh(uint32_t(digest->error))), E2BIG);

    // A range past the flash withdraws the list: no digest of N = 0 then.
    upload(list_of({{0, 8}, {(uint64_t{1} << 30) - 4, 5}}), 65536, PELKO_RANGES_WHOLE);
    EXPECT_EQ(outcome().state, UPLOAD_WITHDRAWN);
    EXPECT_EQ(int(le32toh(uint32_t(outcome().error))), ENOSPC);
    EXPECT_FALSE(digest_of_latest());
}
