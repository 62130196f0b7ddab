// Image sources: every format decompresses to the very bytes it was made from (whole, in concatenated
// streams, from a pipe on standard input); truncated, corrupt and trailing-garbage files are refused;
// the format comes from the magic bytes alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "compressed_images.h"
#include "image_source.h"
#include "temp_file.h"
#include "test_system.h"

namespace {

// The raw format is left out: it has no framing, so the truncated and corrupt cases below have no
// meaning for it.
constexpr image_format compressed_formats[] = {image_format::gzip, image_format::xz, image_format::zstd,
                                               image_format::bzip2};

std::string file_with(const std::vector<uint8_t>& bytes) {
    return temp_file_with(std::string(bytes.begin(), bytes.end()));
}

// Opens path and reads it to its end in pieces of `piece` bytes; the first failure's status.
pelko_status read_whole(const std::string& path, std::vector<uint8_t>* bytes, std::string* detail,
                        image_format* format = nullptr, size_t piece = 65536) {
    image_source source;
    pelko_status status = open_image_source(path, &source, detail);
    // A failed open returns before the close below, and leaves *bytes and *format as the caller
    // set them.
    if (status != PELKO_OK) return status;
    if (format) *format = source.format;
    bytes->clear();
    std::vector<uint8_t> buffer(piece);
    for (;;) {
        size_t got = 0;
        status = read_image_source(&source, buffer.data(), buffer.size(), &got, detail);
        // An image whose size is a multiple of `piece` ends here, with a read that succeeds and
        // gives 0 bytes. On a failure, bytes from earlier reads stay in *bytes.
        if (status != PELKO_OK || got == 0) break;
        bytes->insert(bytes->end(), buffer.begin(), buffer.begin() + long(got));
        // This holds read_image_source to filling the whole buffer until the end: if it returned
        // early at a stream boundary or after a small pipe read, the rest would be missing and the
        // callers' comparisons would fail.
        if (got < piece) break; // a short fill is the end
    }
    // A failed read comes through here too, so the source is closed and the read's status is still
    // the one returned.
    close_image_source(&source);
    return status;
}

class CompressedImage : public ::testing::TestWithParam<image_format> {};

TEST_P(CompressedImage, DecompressesToTheOriginalBytes) {
    // Two streams one after the other, as parallel compressors and `cat a.gz b.gz` make them.
    const auto first = test_image(3 * 1048576 + 17, 1), second = test_image(70001, 2);
    auto compressed = compress_image(GetParam(), first);
    const auto tail = compress_image(GetParam(), second);
    compressed.insert(compressed.end(), tail.begin(), tail.end());
    std::string path = file_with(compressed);
    // Both sizes make one fill cross from the first stream to the second. The first holds 3145745
    // bytes: with pieces of 1000 it ends 745 bytes into a fill, and with 1 MiB pieces the fourth
    // fill takes its last 17 bytes and all 70001 of the second.
    for (size_t piece : {size_t(1000), size_t(1048576)}) {
        std::vector<uint8_t> bytes;
        std::string detail;
        // Starts as a value that is no parameter of this suite, so the check below fails unless
        // detection wrote the format.
        image_format format = image_format::raw;
        ASSERT_EQ(PELKO_OK, read_whole(path, &bytes, &detail, &format, piece)) << detail;
        EXPECT_EQ(GetParam(), format);
        auto expected = first;
        expected.insert(expected.end(), second.begin(), second.end());
        EXPECT_TRUE(bytes == expected) << "piece " << piece << ": " << bytes.size() << " bytes";
    }
    unlink(path.c_str());
}

// Each damaged file must fail as a bad image, whether at the open or at a later read, since
// read_whole returns the first failure of either. The detail has to tell a file that stops early
// from one with wrong bytes, and name the format.
TEST_P(CompressedImage, RefusesTruncatedCorruptAndTrailingData) {
    const auto image = test_image(1048576, 3);
    const auto compressed = compress_image(GetParam(), image);
    struct {
        const char* name;
        std::vector<uint8_t> file;
        const char* says;
    } cases[] = {
        {"cut in half", {compressed.begin(), compressed.begin() + long(compressed.size() / 2)}, "truncated"},
        {"last byte missing", {compressed.begin(), compressed.end() - 1}, "truncated"},
        {"magic only", {compressed.begin(), compressed.begin() + 6}, "truncated"},
        {"a byte flipped", compressed, "corrupt"},
        {"garbage after the end", compressed, "corrupt"},
    };
    // The last two cases start as intact copies and are damaged here by index, so 3 and 4 must
    // follow any change in the order of the table. This one flips a single bit in the middle byte.
    cases[3].file[cases[3].file.size() / 2] ^= 0x40;
    for (int i = 0; i < 16; ++i) // longer than any format's stream header
        cases[4].file.push_back(uint8_t(0x12 + 0x34 * i));
    for (auto& c : cases) {
        std::string path = file_with(c.file);
        std::vector<uint8_t> bytes;
        std::string detail;
        EXPECT_EQ(PELKO_ERROR_BAD_IMAGE, read_whole(path, &bytes, &detail)) << c.name;
        EXPECT_NE(std::string::npos, detail.find(c.says)) << c.name << ": " << detail;
        EXPECT_NE(std::string::npos, detail.find(image_format_name(GetParam()))) << c.name << ": " << detail;
        unlink(path.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CompressedImage, ::testing::ValuesIn(compressed_formats),
                         [](const auto& param_info) {
                             // The format's name becomes part of the test's name, where gtest
                             // takes only letters, digits and underscores, and no duplicates.
                             return std::string(image_format_name(param_info.param));
                         });

// The near misses each break one rule of a format: a lone 0x1f is half the gzip magic, "BZh" needs
// a digit from 1 to 9 after it, and gzip's third byte must be 8, for deflate, not 9. The empty
// file must open as raw and end at its first read.
TEST(ImageSource, RawImagesPassUnchanged) {
    // Short files, and files that start like a compressed one without being one.
    const std::vector<std::vector<uint8_t>> images = {
        {}, {0x1f}, {'B', 'Z', 'h', 'x', 1, 2, 3, 4}, {0x1f, 0x8b, 0x09, 0}, test_image(300000, 4)};
    for (const auto& image : images) {
        std::string path = file_with(image);
        std::vector<uint8_t> bytes;
        std::string detail;
        // Starts as a wrong answer, so that raw has to be reported and not merely left in place.
        image_format format = image_format::gzip;
        EXPECT_EQ(PELKO_OK, read_whole(path, &bytes, &detail, &format, 4096)) << detail;
        EXPECT_EQ(image_format::raw, format);
        EXPECT_TRUE(bytes == image) << image.size() << " bytes in, " << bytes.size() << " out";
        unlink(path.c_str());
    }
}

// Parallel zstd compressors put a skippable frame before each frame.
TEST(ImageSource, ZstdAfterASkippableFrame) {
    const auto image = test_image(200000, 9);
    // Four bytes of magic, the payload length 3 in little-endian order, then the three payload
    // bytes. The length must match the payload, or the real frame would be looked for in the wrong
    // place. None of "abc" may show up in the output.
    std::vector<uint8_t> file = {0x5e, 0x2a, 0x4d, 0x18, 3, 0, 0, 0, 'a', 'b', 'c'};
    const auto frame = compress_image(image_format::zstd, image);
    file.insert(file.end(), frame.begin(), frame.end());
    std::string path = file_with(file);
    std::vector<uint8_t> bytes;
    std::string detail;
    image_format format = image_format::raw;
    EXPECT_EQ(PELKO_OK, read_whole(path, &bytes, &detail, &format)) << detail;
    EXPECT_EQ(image_format::zstd, format);
    EXPECT_TRUE(bytes == image) << bytes.size() << " bytes";
    unlink(path.c_str());
}

// A directory can often be opened like a file and fails only when read; here the open itself must
// refuse it, with the path in the detail.
TEST(ImageSource, MissingFileAndDirectoryAreFileErrors) {
    for (const char* path : {"/nonexistent/image.xz", "/tmp"}) {
        image_source source;
        std::string detail;
        EXPECT_EQ(PELKO_ERROR_FILE, open_image_source(path, &source, &detail)) << path;
        EXPECT_NE(std::string::npos, detail.find(path)) << detail;
    }
}

// "-" reads standard input, which arrives through a pipe in small pieces.
TEST(ImageSource, StandardInputInEveryFormat) {
    const auto image = test_image(500000, 5);
    for (image_format format :
         {image_format::raw, image_format::gzip, image_format::xz, image_format::zstd, image_format::bzip2}) {
        const auto compressed = compress_image(format, image);
        int pipe_fds[2];
        ASSERT_TRUE(open_pipe(pipe_fds));
        // Descriptor 0 belongs to the whole process, so it is kept aside here and put back after
        // the read; otherwise later tests would find the used-up pipe as their standard input.
        int saved_stdin = dup(STDIN_FILENO);
        dup2(pipe_fds[0], STDIN_FILENO);
        close(pipe_fds[0]);
        // Writing needs its own thread: a pipe holds a limited amount, and the 500000 raw bytes
        // would usually block a writer that has no reader running beside it.
        std::thread writer([&] {
            // With 3 bytes a write, the 6-byte xz magic and the 4-byte zstd one can arrive split,
            // so detection has to gather enough bytes before it decides.
            for (size_t at = 0; at < compressed.size(); at += 3)
                if (write(pipe_fds[1], compressed.data() + at, std::min<size_t>(3, compressed.size() - at)) <
                    0)
                    break;
            // The reader sees the end of its input only once this last write end is closed.
            close(pipe_fds[1]);
        });
        std::vector<uint8_t> bytes;
        std::string detail;
        image_format detected = image_format::raw;
        EXPECT_EQ(PELKO_OK, read_whole("-", &bytes, &detail, &detected)) << detail;
        // The thread uses `compressed` and `pipe_fds` by reference, so it has to finish before
        // this pass of the loop ends and they go away.
        writer.join();
        dup2(saved_stdin, STDIN_FILENO);
        close(saved_stdin);
        EXPECT_EQ(format, detected);
        EXPECT_TRUE(bytes == image) << image_format_name(format) << ": " << bytes.size() << " bytes";
    }
}

} // namespace
