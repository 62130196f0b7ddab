// The sparse upload over the real link, driven with libusb as a host does: extents written over an
// image that holds a pattern, on a file and on the card, read back whole; hostile streams refused with
// the rule named in the outcome and nothing written past the refusal or the flash; the board's digest
// over the extents equals the host's.
#include <endian.h>
#include <libusb.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>

#include "board_support.h"
#include "pelko_protocol.h"
#include "sha256.h"

namespace {

using bytes = std::vector<uint8_t>;
constexpr size_t MiB = 1048576;

struct extent {
    uint64_t offset;
    uint64_t length;
};

// Fields go out little-endian, in the order they lie in the struct. Offset and length both zero
// make the record that ends a stream.
bytes header(uint64_t offset, uint64_t length) {
    orlix_extent_header h = {htole32(PELKO_EXTENT_MAGIC), 0, htole64(offset), htole64(length)};
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&h);
    return bytes(raw, raw + sizeof h);
}

// The seed comes from the extent itself, so the same extent gives the same bytes wherever it is
// asked for, and the expected image and digest need no stored copy. For {100, 7} the seed is 100 *
// 3 + 7 = 307.
bytes extent_data(const extent& e) {
    return random_bytes(e.length, e.offset * 3 + e.length);
}

// The two must be different vectors: inserting a vector's own range into itself is undefined.
void append(bytes& to, const bytes& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Each header is followed directly by its data. With `end` false the closing record is left off,
// so a test can put further records behind it or let the stream break off.
bytes stream_of(const std::vector<extent>& extents, bool end = true) {
    bytes stream;
    for (const extent& e : extents) {
        append(stream, header(e.offset, e.length));
        append(stream, extent_data(e));
    }
    if (end) append(stream, header(0, 0));
    return stream;
}

// `image` with the data of `extents` laid over it.
bytes overlaid(bytes image, const std::vector<extent>& extents) {
    // Each extent must lie inside the image, since the copy does not grow it. Extents are laid in
    // list order, so where two overlapped the later one would win.
    for (const extent& e : extents) {
        bytes data = extent_data(e);
        std::copy(data.begin(), data.end(), image.begin() + static_cast<std::ptrdiff_t>(e.offset));
    }
    return image;
}

class SparseUpload : public LinkedBoardTest {
  protected:
    // The size comes as decimal text after the reply header. The parse stops at the first
    // character that is not a digit.
    uint64_t flash_size() {
        bytes reply;
        EXPECT_EQ(24, control_in(&link_, 0xC0, ORLIX_GET_FLASHSIZE, 0, 0, 24, &reply));
        return strtoull(reinterpret_cast<const char*>(reply.data()) + PELKO_REPLY_HEADER, nullptr, 10);
    }
    // A failed or short reply gives a record of zeroes. Numbers stay in the board's little-endian
    // order, so a caller that compares `error` with an errno value converts it first.
    orlix_upload_outcome outcome() {
        bytes reply;
        orlix_upload_outcome record = {};
        if (control_in(&link_, 0xC0, ORLIX_GET_STATUS, PELKO_STATUS_UPLOAD, 0, 32, &reply) == 32)
            memcpy(&record, reply.data(), sizeof record);
        return record;
    }
    // Opens a sparse upload and sends `stream` in transfers of a whole upload chunk, then the closing
    // zero-length packet; waits until the board is done with it and returns its outcome.
    orlix_upload_outcome sparse_upload(const bytes& stream) {
        bytes reply;
        EXPECT_EQ(32, control_in(&link_, 0xC0, ORLIX_WRITE_SPARSE, 0, 0, 32, &reply));
        EXPECT_EQ(ORLIX_WRITE_SPARSE, reply.empty() ? 0 : reply[0]);
        EXPECT_EQ(UPLOAD_RECEIVING, reply.size() > 4 ? reply[4] : 0);
        // A copy, because libusb takes a pointer to writable data even for sending.
        bytes data(stream);
        // The loop ends only after a transfer of length zero. A stream one byte longer than a
        // chunk goes out as a full chunk, one byte, then the empty packet that closes the upload.
        for (size_t at = 0;;) {
            int length = static_cast<int>(std::min<size_t>(PELKO_UPLOAD_CHUNK, data.size() - at));
            int moved = 0;
            int result = libusb_bulk_transfer(link_.handle, PELKO_EP_BULK_OUT, data.data() + at, length,
                                              &moved, 15000);
            // After a refusal the board drops the rest: every transfer still completes.
            EXPECT_EQ(LIBUSB_SUCCESS, result) << at;
            if (length == 0 || result != LIBUSB_SUCCESS) break;
            at += static_cast<size_t>(length);
        }
        orlix_upload_outcome done = {};
        // Receiving and storing are the two states still in progress, and any other ends the wait.
        // If the limit passes first, the check fails and the last record read is returned.
        EXPECT_TRUE(wait_for(
            [&] {
                done = outcome();
                return done.state != UPLOAD_RECEIVING && done.state != UPLOAD_STORING;
            },
            60000));
        return done;
    }
    bytes read_back(uint64_t length) {
        bytes image;
        EXPECT_EQ(PELKO_OK, download(&link_, length, &image));
        return image;
    }
};

TEST_F(SparseUpload, ExtentsLandOverAPatternOnAFileAndOnTheCard) {
    // The file comes first: the card round puts a link in place of /tmp/firmware, and nothing in
    // this loop takes it away again.
    for (bool card : {false, true}) {
        SCOPED_TRACE(card ? "card" : "file");
        const bytes pattern = random_bytes(6 * MiB, card ? 7 : 8);
        if (card) {
            write_file("/dev/mmcblk0", pattern);
            ASSERT_EQ(0, shell("rm -f /tmp/firmware && ln -s /dev/mmcblk0 /tmp/firmware"));
        } else {
            write_file(FIRMWARE_PATH, pattern);
        }
        // In ascending order without overlap, chosen for their edges: the second starts at byte
        // 100 where the first ends, the third one byte past a 4096 boundary, the fourth crosses
        // MiB boundaries and ends at 4 MiB + 117, and the last ends exactly with the pattern.
        const std::vector<extent> extents = {
            {0, 100}, {100, 7}, {4096 + 1, 3000}, {2 * MiB + 100, 2 * MiB + 17}, {6 * MiB - 10, 10}};
        orlix_upload_outcome done = sparse_upload(stream_of(extents));
        EXPECT_EQ(UPLOAD_STORED, done.state);
        EXPECT_EQ(0, done.error);
        // The whole image is compared, so a byte changed in a gap between extents fails as well as
        // a wrong one inside them.
        EXPECT_EQ("", describe_difference(overlaid(pattern, extents), read_back(pattern.size())));
        if (!card) {
            EXPECT_EQ(pattern.size(), read_file(FIRMWARE_PATH).size());
        }
    }
}

TEST_F(SparseUpload, HostileStreamsAreRefusedAndNothingPastTheRefusalIsWritten) {
    const uint64_t flash = flash_size();
    // The pattern and the `later` extent must fit in the flash, or a stream could be refused for
    // another reason than the one its case is about.
    ASSERT_GT(flash, 2 * MiB);
    const extent first = {0, 64}, later = {MiB, 64};
    // Puts the hostile record between two good extents. The first must be written; the one at 1
    // MiB must not, and would show in the file if the board took up the stream again after
    // refusing it.
    auto with_tail = [&](const bytes& hostile) {
        bytes stream = stream_of({first}, false);
        append(stream, hostile);
        append(stream, stream_of({later}));
        return stream;
    };
    // The second header announces 100 bytes and the stream stops right there, with no data and no
    // closing record, so all 100 are missing.
    bytes cut_short = stream_of({first}, false);
    append(cut_short, header(4096, 100));
    // The first case ends at flash - 10 + 11, one byte past the flash. The overlap starts at 32
    // while the extent before it ends at 64. The length case is one above the limit.
    struct {
        const char* name;
        bytes stream;
        int error;
        const char* line;
    } cases[] = {
        {"past the flash", with_tail(header(flash - 10, 11)), ENOSPC, "ends past the flash size"},
        {"overlap", with_tail(stream_of({{32, 10}}, false)), ERANGE,
         "starts before the end of the one before"},
        {"absurd length", with_tail(header(4096, PELKO_EXTENT_LENGTH_MAX + 1)), EFBIG, "bytes long"},
        {"cut short", cut_short, ENODATA, "the stream ended 100 bytes short of the end of extent 2"},
    };
    const bytes pattern = random_bytes(2 * MiB, 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written afresh for every case, because each one leaves the data of its first extent
        // behind.
        write_file(FIRMWARE_PATH, pattern);
        orlix_upload_outcome done = sparse_upload(c.stream);
        EXPECT_EQ(UPLOAD_WITHDRAWN, done.state);
        EXPECT_EQ(c.error, int(le32toh(uint32_t(done.error))));
        EXPECT_TRUE(wait_stderr_count(std::string("Sparse upload refused: "), 1, 5000));
        EXPECT_NE(std::string::npos, daemon_stderr().find(c.line));
        const bytes stored = read_file(FIRMWARE_PATH);
        EXPECT_EQ(pattern.size(), stored.size()) << "the file does not grow";
        // A refusal does not undo what came before it: the first extent stays written although the
        // upload counts as withdrawn, and everything else is still the pattern.
        EXPECT_EQ("", describe_difference(overlaid(pattern, {first}), stored));
    }
    // Past the flash by a byte with the image a file smaller than the flash: it stays its size.
    struct stat status = {};
    ASSERT_EQ(0, stat(FIRMWARE_PATH, &status));
    EXPECT_LE(uint64_t(status.st_size), flash);
}

TEST_F(SparseUpload, TheBoardsDigestOverTheExtentsEqualsTheHosts) {
    write_file(FIRMWARE_PATH, random_bytes(3 * MiB, 10));
    // Two extents that touch at 4005, one after a gap, and the very last byte of the file: 4000 +
    // 10 + 1048579 + 1 = 1052590 bytes in all. The digest covers these alone, in stream order,
    // without headers or gaps.
    const std::vector<extent> extents = {{5, 4000}, {4005, 10}, {8192, MiB + 3}, {3 * MiB - 1, 1}};
    ASSERT_EQ(UPLOAD_STORED, sparse_upload(stream_of(extents)).state);
    bytes all;
    for (const extent& e : extents)
        append(all, extent_data(e));
    bytes reply;
    ASSERT_EQ(64, control_in(&link_, 0xC0, ORLIX_START_DIGEST, 0, 0, 64, &reply));
    // The length is tested first, so the state byte is read only from a full reply. The reply that
    // ends the wait is the one decoded below.
    ASSERT_TRUE(wait_for(
        [&] {
            return control_in(&link_, 0xC0, ORLIX_GET_STATUS, PELKO_STATUS_DIGEST, 0, 64, &reply) == 64 &&
                   reply[4] != DIGEST_WORKING;
        },
        60000));
    orlix_digest_status record;
    memcpy(&record, reply.data(), sizeof record);
    EXPECT_EQ(DIGEST_DONE, record.state);
    EXPECT_EQ(all.size(), le64toh(record.length));
    std::string hex;
    // Two hex digits and the terminator. The leading zero is kept, 0x0a giving "0a", or the text
    // would come out shorter than the host's.
    char pair[3];
    for (uint8_t byte : record.sha256) {
        snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    EXPECT_EQ(sha256_hex(all.data(), all.size()), hex);
}

// The card's I/O counters (/sys/block/mmcblk0/stat): reads, sectors read, writes, sectors written.
struct card_io {
    uint64_t reads = 0, read_sectors = 0, writes = 0, written_sectors = 0;
};

card_io card_io_now() {
    card_io io;
    uint64_t merged = 0, ticks = 0;
    // The fields are read by position: `merged` takes the merge counts of both reads and writes,
    // `ticks` the read time, and neither is used. Later fields are ignored.
    std::istringstream(shell_output("cat /sys/block/mmcblk0/stat")) >> io.reads >> merged >>
        io.read_sectors >> ticks >> io.writes >> merged >> io.written_sectors;
    return io;
}

// The counters belong to the whole card, so I/O from anything else in the same interval is counted
// too.
std::string card_io_since(const card_io& before) {
    card_io now = card_io_now();
    return std::to_string(now.reads - before.reads) + " reads (" +
           std::to_string(now.read_sectors - before.read_sectors) + " sectors), " +
           std::to_string(now.writes - before.writes) + " writes (" +
           std::to_string(now.written_sectors - before.written_sectors) + " sectors)";
}

// Figures, not a check: a sparse upload of one large extent against a plain upload of the same bytes,
// both on the card, with the card's I/O each caused; two rounds, so that neither always goes first.
TEST_F(SparseUpload, ALargeExtentOnTheCardMovesAtThePlainUploadsRate) {
    ASSERT_EQ(0, shell("rm -f /tmp/firmware && ln -s /dev/mmcblk0 /tmp/firmware"));
    const size_t size = 16 * MiB;
    const bytes image = random_bytes(size, 11);
    // Built before the clock starts, so making the data costs neither side time. Both sides carry
    // 16 MiB of image data, but from different seeds: 11 for the plain image, 0 * 3 + 16777216 for
    // the extent.
    const bytes stream = stream_of({{0, size}});
    using clock = std::chrono::steady_clock;
    for (int round = 1; round <= 2; ++round) {
        std::string figures[2];
        // Round 1 runs 0 then 1, plain before sparse; round 2 runs 1 then 0. The value also picks
        // the slot in `figures`, so the printed order stays the same.
        for (int sparse : {round - 1, 2 - round}) {
            const card_io before = card_io_now();
            const clock::time_point start = clock::now();
            if (sparse) {
                ASSERT_EQ(UPLOAD_STORED, sparse_upload(stream).state);
            } else {
                ASSERT_TRUE(upload_closed_by_one_packet(&link_, image));
                // sparse_upload returns only once storing is over, so the plain upload waits for
                // the stored state too and both times cover the same span.
                ASSERT_TRUE(wait_for([&] { return outcome().state == UPLOAD_STORED; }, 60000));
            }
            const double seconds = std::chrono::duration<double>(clock::now() - start).count();
            // Megabytes of a million bytes: 16777216 bytes in 2 seconds print as 8.388608 MB/s.
            figures[sparse] = std::to_string(size / seconds / 1e6) + " MB/s (" + card_io_since(before) + ")";
        }
        std::cout << "16 MiB on the card, round " << round << ": plain upload " << figures[0]
                  << ", sparse upload of one extent " << figures[1] << std::endl;
    }
}

} // namespace
