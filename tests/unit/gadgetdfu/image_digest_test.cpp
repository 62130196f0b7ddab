// The board's digest of the stored image as the host drives it: ORLIX_START_DIGEST and polls of
// ORLIX_GET_STATUS on the controller file, record bytes checked against hand-laid records and
// digests computed elsewhere; failures with their errno; the control side answering while the
// storage holds the digest; the refused starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <string>
#include <vector>

#include "board_paths.h"
#include "capture_output.h"
#include "eventually.h"
#include "fake_ep0.h"
#include "pelko_protocol.h"
#include "scoped_board_paths.h"
#include "temp_file.h"
#include "vendor_protocol.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes from_hex(const std::string& hex) {
    bytes out;
    for (size_t at = 0; at + 1 < hex.size(); at += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(at, 2), nullptr, 16)));
    return out;
}

// Computed with sha256sum.
const bytes SHA256_ABC = from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
// 2 MiB + 1000 bytes of i % 251: three reads, the last one short.
const bytes SHA256_PATTERN = from_hex("890b17beea9ed946007405b834357145b1f9b104f723eadcf3f1c55629a23592");

bytes pattern(size_t size) {
    bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = uint8_t(i % 251);
    return out;
}

// The digest record laid out by hand; the numbers here fit in their low bytes but the length.
bytes record(uint8_t op, uint8_t state, uint8_t error, uint8_t digest, uint32_t length, uint32_t hashed,
             const bytes& sha256 = bytes(32, 0)) {
    bytes r = {op, 0, 0, 0, state, 1, 0, 0, error, 0, 0, 0, digest, 0, 0, 0};
    for (uint32_t value : {length, hashed})
        for (int i = 0; i < 8; ++i)
            r.push_back(i < 4 ? uint8_t(value >> (8 * i)) : 0);
    r.insert(r.end(), sha256.begin(), sha256.end());
    return r;
}

class ImageDigest : public testing::Test {
  protected:
    void SetUp() override {
        image_ = temp_file_with();
        board_paths.firmware = image_.c_str();
        // Let an earlier test's digest end before this one starts.
        ASSERT_TRUE(eventually([&] { return status()[4] != 1; }));
        first_ = uint8_t(status()[12] + 1);
    }
    void TearDown() override { unlink(image_.c_str()); }

    // The reply of one vendor request, or empty when it was stalled.
    bytes request(uint8_t bRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex = 0) {
        reset_fake_ep0();
        usb_ctrlrequest setup{bRequestType, bRequest, wValue, wIndex, 255};
        output_capture capture;
        handle_vendor_request(3, &setup);
        log_ = capture.finish();
        if (ep0_log.size() != 1 || ep0_log[0].kind != ep0_transfer::WRITE) return {};
        return ep0_log[0].data;
    }
    bytes start(uint64_t length) {
        orlix_read_request fields = orlix_encode_read_length(length, ORLIX_START_DIGEST);
        return request(0xC0, fields.bRequest, fields.wValue, fields.wIndex);
    }
    bytes status() { return request(0xC0, ORLIX_GET_STATUS, PELKO_STATUS_DIGEST); }
    // The record once the digest is no longer working.
    bytes result() {
        bytes last;
        EXPECT_TRUE(eventually([&] { return (last = status()).size() > 4 && last[4] != 1; }));
        return last;
    }

    scoped_board_paths saved_;
    std::string image_;
    uint8_t first_ = 0; // the number the next digest gets
    captured_output log_;
};

TEST_F(ImageDigest, DigestsOfStoredImagesMatchTheirSha256) {
    // A second file system where there is one: tmpfs, which kernels before 6.6 open only without
    // O_DIRECT (as they do a pipe: see the test with a held storage).
    struct statfs shm;
    bool have_tmpfs = statfs("/dev/shm", &shm) == 0 && shm.f_type == TMPFS_MAGIC;
    std::string on_tmpfs = "/dev/shm/pelko-digest-test-" + std::to_string(getpid());
    struct {
        std::string path;
        bytes content;
        uint32_t length;
        bytes sha256;
    } cases[] = {
        {image_, {'a', 'b', 'c'}, 3, SHA256_ABC},
        {image_, {'a', 'b', 'c', 'd', 'e', 'f'}, 3, SHA256_ABC}, // the image's first bytes only
        {image_, pattern(2 * 1048576 + 1000), 2 * 1048576 + 1000, SHA256_PATTERN},
        {have_tmpfs ? on_tmpfs : image_, pattern(2 * 1048576 + 1000), 2 * 1048576 + 1000, SHA256_PATTERN},
    };
    uint8_t digest = first_;
    for (const auto& c : cases) {
        ASSERT_TRUE(write_file(c.path, c.content));
        board_paths.firmware = c.path.c_str();
        EXPECT_EQ(start(c.length), record(ORLIX_START_DIGEST, 1, 0, digest, c.length, 0)) << c.path;
        EXPECT_EQ(result(), record(ORLIX_GET_STATUS, 2, 0, digest, c.length, c.length, c.sha256))
            << c.path << " " << c.length;
        ++digest;
    }
    unlink(on_tmpfs.c_str());
}

TEST_F(ImageDigest, AShortOrUnreadableImageFailsWithItsErrno) {
    ASSERT_TRUE(write_file(image_, "abcdef"));
    temp_dir directory;
    std::string missing = image_ + ".missing";
    struct {
        const char* path;
        uint8_t error;
        uint32_t hashed;
    } cases[] = {
        {image_.c_str(), ENODATA, 6},        // shorter than asked
        {directory.path.c_str(), EISDIR, 0}, // opens, but every read fails
        {missing.c_str(), ENOENT, 0},
    };
    uint8_t digest = first_;
    for (const auto& c : cases) {
        board_paths.firmware = c.path;
        EXPECT_EQ(start(7)[4], 1) << c.path;
        EXPECT_EQ(result(), record(ORLIX_GET_STATUS, 3, c.error, digest, 7, c.hashed)) << c.path;
        ++digest;
    }
}

TEST_F(ImageDigest, TheControlSideAnswersWhileTheStorageHoldsTheDigest) {
    // A pipe for an image: its reads wait until the test writes.
    std::string fifo = image_ + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int storage = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(storage, 0);
    board_paths.firmware = fifo.c_str();
    ASSERT_EQ(start(3), record(ORLIX_START_DIGEST, 1, 0, first_, 3, 0));
    EXPECT_EQ(status(), record(ORLIX_GET_STATUS, 1, 0, first_, 3, 0));
    EXPECT_EQ(request(0xC0, ORLIX_GET_VERSION, 0).size(), 24u);
    // Refused while it works, and the record stays that of the first.
    EXPECT_TRUE(start(3).empty());
    EXPECT_EQ(log_.err, "Stalled\n");
    EXPECT_EQ(status(), record(ORLIX_GET_STATUS, 1, 0, first_, 3, 0));

    ASSERT_EQ(write(storage, "abc", 3), 3);
    EXPECT_EQ(result(), record(ORLIX_GET_STATUS, 2, 0, first_, 3, 3, SHA256_ABC));
    close(storage);
    unlink(fifo.c_str());
    // Done, a new digest may start.
    ASSERT_TRUE(write_file(image_, "abc"));
    board_paths.firmware = image_.c_str();
    EXPECT_EQ(start(3), record(ORLIX_START_DIGEST, 1, 0, uint8_t(first_ + 1), 3, 0));
    EXPECT_EQ(result(), record(ORLIX_GET_STATUS, 2, 0, uint8_t(first_ + 1), 3, 3, SHA256_ABC));
}

TEST_F(ImageDigest, MalformedRequestsAreStalled) {
    struct {
        const char* name;
        uint8_t bRequestType, bRequest;
        uint16_t wValue;
    } cases[] = {
        {"digest of 0 bytes", 0xC0, ORLIX_START_DIGEST, 0},
        {"no such record", 0xC0, ORLIX_GET_STATUS, 2},
        {"status as OUT request", 0x40, ORLIX_GET_STATUS, 0},
        {"digest as OUT request", 0x40, ORLIX_START_DIGEST, 1},
        {"operation 13", 0xC0, 13, 0},
        {"sparse upload as OUT request", 0x40, ORLIX_WRITE_SPARSE, 0},
    };
    for (const auto& c : cases) {
        reset_fake_ep0();
        usb_ctrlrequest setup{c.bRequestType, c.bRequest, c.wValue, 0,
                              uint16_t(c.bRequestType & 0x80 ? 255 : 0)};
        output_capture capture;
        handle_vendor_request(3, &setup);
        captured_output log = capture.finish();
        ASSERT_EQ(ep0_log.size(), 1u) << c.name;
        EXPECT_EQ(ep0_log[0].length, 0u) << c.name;
        EXPECT_EQ(log.err, "Stalled\n") << c.name;
    }
    EXPECT_EQ(status()[12], first_ - 1) << "no digest started";
}

} // namespace
