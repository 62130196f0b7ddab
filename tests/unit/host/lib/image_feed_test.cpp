// An image fed while boards take it: its first bytes can be read before the rest has even arrived,
// its digests come once it is read to its end, and a fault found on the way is what the reads past it
// and the wait for its end return.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "compressed_images.h"
#include "image_feed.h"
#include "sha256.h"
#include "temp_file.h"
#include "test_system.h"

namespace {

constexpr size_t IMAGE_SIZE = 4 * 1048576;

// A block map of IMAGE_SIZE bytes in blocks of 4096 whose ranges are blocks 0-255 and 512-767, without
// range checksums.
std::string write_map(const temp_dir& dir) {
    const std::string path = dir.path + "/image.bmap";
    EXPECT_TRUE(write_file(path,
                           "<?xml version=\"1.0\" ?>\n<bmap version=\"1.2\">\n"
                           "<ImageSize> 4194304 </ImageSize><BlockSize> 4096 </BlockSize>\n"
                           "<BlocksCount> 1024 </BlocksCount><MappedBlocksCount> 512 </MappedBlocksCount>\n"
                           "<BlockMap><Range> 0-255 </Range><Range> 512-767 </Range></BlockMap>\n"
                           "</bmap>\n"));
    return path;
}

std::vector<uint8_t> read_at(const prepared_image& image, uint64_t offset, size_t length,
                             pelko_status* status, std::string* detail) {
    std::vector<uint8_t> bytes(length);
    *status = read_prepared_image(image, offset, bytes.data(), length, detail);
    return bytes;
}

} // namespace

TEST(ImageFeed, BoardsTakeTheFirstBytesBeforeTheImageHasArrived) {
    temp_dir dir;
    const map_choice choice{.request = map_request::bmap_file, .bmap_path = write_map(dir)};
    // Zeros from 64 KiB on, which the copy keeps as a hole, yet reads as zeros at once.
    std::vector<uint8_t> image = test_image(IMAGE_SIZE, 3);
    std::fill(image.begin() + 65536, image.begin() + 1048576, 0);
    const std::vector<uint8_t> xz = compress_image(image_format::xz, image);
    int pipe_fds[2];
    ASSERT_TRUE(open_pipe(pipe_fds));
    int saved_stdin = dup(STDIN_FILENO);
    dup2(pipe_fds[0], STDIN_FILENO);
    close(pipe_fds[0]);
    // The second half of the compressed image is written only once the first bytes were read.
    std::promise<void> first_read;
    std::thread writer([&, fd = pipe_fds[1]] {
        const size_t half = xz.size() / 2;
        EXPECT_EQ(ssize_t(half), write(fd, xz.data(), half));
        first_read.get_future().wait();
        EXPECT_EQ(ssize_t(xz.size() - half), write(fd, xz.data() + half, xz.size() - half));
        close(fd);
    });
    pending_image pending;
    prepared_image fed;
    std::string detail;
    pelko_status status = open_pending_image("-", "", choice, &pending, &detail);
    EXPECT_EQ(PELKO_OK, status) << detail;
    EXPECT_TRUE(image_can_be_fed(pending));
    if (status == PELKO_OK) status = start_image_feed(&pending, &fed, &detail);
    EXPECT_EQ(PELKO_OK, status) << detail;
    EXPECT_EQ(fed.size, IMAGE_SIZE);
    EXPECT_EQ(fed.map.extents, (std::vector<image_extent>{{0, 1048576}, {2097152, 1048576}}));
    if (status == PELKO_OK) {
        std::vector<uint8_t> first = read_at(fed, 0, 131072, &status, &detail);
        EXPECT_EQ(PELKO_OK, status) << detail;
        EXPECT_TRUE(std::equal(first.begin(), first.end(), image.begin()));
    }
    first_read.set_value();
    writer.join();
    prepared_image whole;
    EXPECT_EQ(PELKO_OK, await_prepared_image(fed, &whole, &detail)) << detail;
    EXPECT_EQ(whole.sha256, sha256_hex(image.data(), image.size()));
    // The digest of the mapped ranges as the image read whole before any board gives it.
    const std::string raw = dir.path + "/image.raw";
    ASSERT_TRUE(write_file(raw, image));
    prepared_image read_first;
    ASSERT_EQ(PELKO_OK, prepare_image(raw, "", &read_first, &detail, choice)) << detail;
    EXPECT_EQ(whole.ranges_sha256, read_first.ranges_sha256);
    EXPECT_FALSE(whole.ranges_sha256.empty());
    release_prepared_image(&read_first);
    std::vector<uint8_t> last = read_at(fed, IMAGE_SIZE - 4096, 4096, &status, &detail);
    EXPECT_TRUE(std::equal(last.begin(), last.end(), image.end() - 4096));
    release_prepared_image(&fed);
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
}

// A fault found on the way: an image cut short fails the reads past the cut and the wait; a wrong
// SHA-256 or an image longer than its map leaves every byte readable and fails the wait.
TEST(ImageFeed, AFaultFoundOnTheWayIsWhatTheReadsAndTheWaitReturn) {
    temp_dir dir;
    const map_choice choice{.request = map_request::bmap_file, .bmap_path = write_map(dir)};
    const std::vector<uint8_t> image = test_image(IMAGE_SIZE, 4);
    std::vector<uint8_t> cut = compress_image(image_format::xz, image), longer = image;
    cut.resize(cut.size() / 2);
    longer.push_back(1);
    struct {
        const char* name;
        std::vector<uint8_t> file;
        std::string expected_sha256;
        bool whole_readable;
        std::string detail;
    } cases[] = {
        {"cut short", cut, "", false, "xz"},
        {"a wrong SHA-256", compress_image(image_format::gzip, image), std::string(64, 'a'), true,
         "not the expected"},
        {"longer than its map", compress_image(image_format::zstd, longer), "", true,
         "is for an image of 4194304"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.path + "/image";
        ASSERT_TRUE(write_file(path, c.file));
        pending_image pending;
        prepared_image fed, whole;
        std::string detail;
        ASSERT_EQ(PELKO_OK, open_pending_image(path, c.expected_sha256, choice, &pending, &detail)) << c.name;
        ASSERT_EQ(PELKO_OK, start_image_feed(&pending, &fed, &detail)) << c.name << ": " << detail;
        pelko_status status;
        read_at(fed, IMAGE_SIZE - 4096, 4096, &status, &detail);
        EXPECT_EQ(status, c.whole_readable ? PELKO_OK : PELKO_ERROR_BAD_IMAGE) << c.name << ": " << detail;
        EXPECT_EQ(PELKO_ERROR_BAD_IMAGE, await_prepared_image(fed, &whole, &detail)) << c.name;
        EXPECT_NE(detail.find(c.detail), std::string::npos) << c.name << ": " << detail;
        release_prepared_image(&fed);
    }
}
