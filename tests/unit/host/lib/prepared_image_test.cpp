// Prepared images: read once, length and SHA-256 known, re-readable at any offset; a plain raw file
// is used as it is, anything else through an unlinked copy in $TMPDIR; a wrong digest or a broken
// image leaves nothing behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "compressed_images.h"
#include "pelko_protocol.h"
#include "prepared_image.h"
#include "sha256.h"
#include "temp_file.h"
#include "test_system.h"

namespace {

// The SHA-256 a board gives for one named range of `bytes` at `offset`: the offset and length, 8 bytes
// little-endian each, ahead of the bytes.
std::string named_sha256(uint64_t offset, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> hashed;
    for (uint64_t field : {offset, uint64_t(bytes.size())})
        for (int i = 0; i < 8; ++i)
            hashed.push_back(uint8_t(field >> (8 * i)));
    hashed.insert(hashed.end(), bytes.begin(), bytes.end());
    return sha256_hex(hashed.data(), hashed.size());
}

class PreparedImage : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(spool_.path.empty());
        spool_dir_ = spool_.path;
        // The spool's directory: $TMPDIR, on Windows %TMP%.
        for (const char* name : {"TMPDIR", "TMP"}) {
            const char* old = getenv(name);
            saved_.push_back({name, old != nullptr, old ? old : ""});
            set_environment(name, spool_dir_.c_str());
        }
    }
    void TearDown() override {
        for (const saved_variable& variable : saved_)
            set_environment(variable.name, variable.was_set ? variable.value.c_str() : nullptr);
        for (const std::string& path : paths_)
            std::filesystem::remove(path);
        EXPECT_EQ(0u, spool_entries()) << "a temporary copy was left in " << spool_dir_;
    }

    std::string file_with(const std::vector<uint8_t>& bytes) {
        paths_.push_back(temp_file_with(std::string(bytes.begin(), bytes.end())));
        return paths_.back();
    }
    size_t spool_entries() {
        size_t count = 0;
        DIR* dir = opendir(spool_dir_.c_str());
        // The test's own image files are made in $TMPDIR too.
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.' && std::string(entry->d_name).rfind("pelko-test-", 0) != 0;
        closedir(dir);
        return count;
    }

    struct saved_variable {
        const char* name;
        bool was_set;
        std::string value;
    };
    temp_dir spool_;
    std::string spool_dir_;
    std::vector<saved_variable> saved_;
    std::vector<std::string> paths_;
};

std::vector<uint8_t> read_back(const prepared_image& image, uint64_t offset, size_t length) {
    std::vector<uint8_t> bytes(length);
    std::string detail;
    EXPECT_EQ(PELKO_OK, read_prepared_image(image, offset, bytes.data(), length, &detail)) << detail;
    return bytes;
}

TEST_F(PreparedImage, RawFileIsUsedAsItIsAndCompressedOnesAreSpooled) {
    const auto image = test_image(2 * 1048576 + 3, 6);
    const std::string digest = sha256_hex(image.data(), image.size());
    for (image_format format :
         {image_format::raw, image_format::gzip, image_format::xz, image_format::zstd, image_format::bzip2}) {
        prepared_image prepared;
        std::string detail;
        ASSERT_EQ(PELKO_OK, prepare_image(file_with(compress_image(format, image)), "", &prepared, &detail))
            << detail;
        EXPECT_EQ(format, prepared.format);
        EXPECT_EQ(format != image_format::raw, prepared.spooled);
        EXPECT_EQ(image.size(), prepared.size);
        EXPECT_EQ(digest, prepared.sha256);
        EXPECT_TRUE(read_back(prepared, 0, image.size()) == image) << image_format_name(format);
        EXPECT_TRUE(read_back(prepared, 1048575, 5) ==
                    std::vector<uint8_t>(image.begin() + 1048575, image.begin() + 1048580));
        std::vector<uint8_t> past_end(4);
        EXPECT_EQ(PELKO_ERROR_FILE,
                  read_prepared_image(prepared, image.size() - 2, past_end.data(), past_end.size(), &detail));
#ifndef _WIN32
        // (Windows deletes the copy when it is closed: an open file keeps its name there.)
        EXPECT_EQ(0u, spool_entries()) << "the copy must be unlinked at once";
#endif
        release_prepared_image(&prepared);
    }
}

TEST_F(PreparedImage, ExpectedDigestIsChecked) {
    const auto image = test_image(100000, 7);
    const std::string path = file_with(compress_image(image_format::xz, image));
    std::string digest = sha256_hex(image.data(), image.size());
    std::string upper = digest;
    for (char& c : upper)
        c = char(toupper(c));
    std::string wrong = digest;
    wrong[63] = wrong[63] == '0' ? '1' : '0';
    struct {
        std::string expected;
        pelko_status status;
    } cases[] = {{digest, PELKO_OK}, {upper, PELKO_OK}, {wrong, PELKO_ERROR_BAD_IMAGE}};
    for (auto& c : cases) {
        prepared_image prepared;
        std::string detail;
        EXPECT_EQ(c.status, prepare_image(path, c.expected, &prepared, &detail)) << c.expected;
        if (c.status != PELKO_OK) {
            EXPECT_NE(std::string::npos, detail.find(digest)) << detail;
            EXPECT_EQ(-1, prepared.fd);
        }
        release_prepared_image(&prepared);
    }
}

// A broken image or one that cannot be opened is refused, naming why, before any board is touched
// (write, verify and station alike).
TEST_F(PreparedImage, BrokenOrMissingImageIsRefused) {
    auto compressed = compress_image(image_format::gzip, test_image(400000, 8));
    compressed.erase(compressed.end() - 9, compressed.end()); // its trailer cut off
    struct {
        std::string path;
        pelko_status status;
        const char* detail;
    } cases[] = {
        {file_with(compressed), PELKO_ERROR_BAD_IMAGE, "truncated"},
        {"/nonexistent/image.bin", PELKO_ERROR_FILE, "opening /nonexistent/image.bin"},
    };
    for (const auto& c : cases) {
        prepared_image prepared;
        std::string detail;
        EXPECT_EQ(c.status, prepare_image(c.path, "", &prepared, &detail)) << c.path;
        EXPECT_NE(std::string::npos, detail.find(c.detail)) << detail;
        EXPECT_EQ(-1, prepared.fd) << c.path;
    }
}

// Nothing to write is refused as a bad image, whatever brings it: an empty file, an empty pipe (a
// failed download piped in) or a compressed stream that decodes to no bytes.
TEST_F(PreparedImage, EmptyImageIsRefused) {
    struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool piped;
    } cases[] = {
        {"empty file", {}, false},
        {"empty pipe", {}, true},
        {"gzip of nothing", compress_image(image_format::gzip, {}), false},
        {"zstd of nothing, piped", compress_image(image_format::zstd, {}), true},
        {"xz of nothing", compress_image(image_format::xz, {}), false},
        {"bzip2 of nothing", compress_image(image_format::bzip2, {}), false},
    };
    for (const auto& c : cases) {
        std::string path = file_with(c.bytes);
        int saved_stdin = dup(STDIN_FILENO);
        if (c.piped) {
            int pipe_fds[2];
            ASSERT_TRUE(open_pipe(pipe_fds));
            ASSERT_EQ(ssize_t(c.bytes.size()), write(pipe_fds[1], c.bytes.data(), c.bytes.size()));
            close(pipe_fds[1]);
            dup2(pipe_fds[0], STDIN_FILENO);
            close(pipe_fds[0]);
            path = "-";
        }
        prepared_image prepared;
        std::string detail;
        EXPECT_EQ(PELKO_ERROR_BAD_IMAGE, prepare_image(path, "", &prepared, &detail)) << c.name;
        EXPECT_NE(std::string::npos, detail.find("is empty")) << c.name << ": " << detail;
        EXPECT_EQ(-1, prepared.fd) << c.name;
        dup2(saved_stdin, STDIN_FILENO);
        close(saved_stdin);
    }
}

// Opening an image reads only its first bytes and its map, so that what it refuses is said at once
// whatever the image; what only the whole image tells (a compressed image cut short, a wrong SHA-256)
// is found when the rest is read.
TEST_F(PreparedImage, OpeningChecksOnlyWhatIsCheap) {
    const std::string small_bmap = PELKO_TEST_DATA_DIR "/bmap/small.bmap"; // for an image of 10000 bytes
    const auto image = test_image(3 * 1048576, 7);
    std::vector<uint8_t> cut = compress_image(image_format::xz, image);
    cut.resize(cut.size() * 3 / 4);
    const std::string xz_file = file_with(cut);
    const std::string bad_map = file_with({'<', 'b', 'm', 'a', 'p', '>'});
    std::vector<uint8_t> mapped(10000); // the bytes whose checksums the map has
    for (size_t i = 0; i < mapped.size(); ++i)
        mapped[i] = uint8_t(i * 7 + 3);
    // Each choice a named value: GCC's armhf optimiser takes choices built in the table for
    // uninitialised strings.
    const map_choice no_map{}, with_map{.request = map_request::bmap_file, .bmap_path = small_bmap};
    const map_choice unparsed_map{.request = map_request::bmap_file, .bmap_path = bad_map};
    const map_choice holes{.request = map_request::holes};
    struct {
        const char* name;
        std::string path, expected_sha256;
        map_choice choice;
        pelko_status opened, taken;
        std::string detail;
    } cases[] = {
        {"a missing file", "/nonexistent/image", "", no_map, PELKO_ERROR_FILE, PELKO_OK, "opening"},
        {"an empty file", file_with({}), "", no_map, PELKO_ERROR_BAD_IMAGE, PELKO_OK, "is empty"},
        {"a map for an image of another size", file_with(test_image(10001, 1)), "", with_map,
         PELKO_ERROR_BAD_IMAGE, PELKO_OK, "is for an image of 10000 bytes"},
        {"a map that does not parse", file_with(test_image(10000, 1)), "", unparsed_map,
         PELKO_ERROR_BAD_IMAGE, PELKO_OK, bad_map},
        {"holes of a compressed image", xz_file, "", holes, PELKO_ERROR_USAGE, PELKO_OK, "--sparse-holes"},
        {"an xz image cut short", xz_file, "", no_map, PELKO_OK, PELKO_ERROR_BAD_IMAGE, "xz"},
        {"a wrong SHA-256", file_with(mapped), std::string(64, '0'), with_map, PELKO_OK,
         PELKO_ERROR_BAD_IMAGE, "not the expected"},
        {"a map that fits", file_with(mapped), "", with_map, PELKO_OK, PELKO_OK, ""},
    };
    for (const auto& c : cases) {
        pending_image pending;
        prepared_image prepared;
        std::string detail;
        EXPECT_EQ(c.opened, open_pending_image(c.path, c.expected_sha256, c.choice, &pending, &detail))
            << c.name;
        if (c.opened == PELKO_OK) {
            EXPECT_EQ(c.taken, take_pending_image(&pending, &prepared, &detail)) << c.name << ": " << detail;
        }
        EXPECT_NE(detail.find(c.detail), std::string::npos) << c.name << ": " << detail;
        release_prepared_image(&prepared);
        release_pending_image(&pending);
    }
}

} // namespace

// The map comes with the image: a sparse file's data regions (--sparse-holes, a raw file only), an
// Android sparse image's chunks (also compressed, expanded into the copy with zeros where it has no
// chunk); the SHA-256 of the extents' bytes is taken for the board's digest of them.
TEST_F(PreparedImage, TheMapComesWithTheImage) {
    // A sparse file: 64 KiB of data at 1 MiB in a 4 MiB file.
    const std::string holes = file_with({});
    const std::vector<uint8_t> data = test_image(65536, 5);
    {
        std::fstream out(holes, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(out.seekp(1048576).write(reinterpret_cast<const char*>(data.data()),
                                             std::streamsize(data.size())));
        out.close();
        std::filesystem::resize_file(holes, 4 * 1048576);
    }
    prepared_image image{};
    std::string detail;
    ASSERT_EQ(PELKO_OK, prepare_image(holes, "", &image, &detail, {.request = map_request::holes})) << detail;
    EXPECT_EQ(image.map_origin, image_map_origin::holes);
    EXPECT_STREQ(input_format_name(image), "sparse_holes");
    EXPECT_EQ(image.size, 4u * 1048576);
    // A file system that keeps no holes reports the whole file as data.
    if (image.map.extents != std::vector<image_extent>{{0, image.size}}) {
        EXPECT_EQ(image.map.extents, (std::vector<image_extent>{{1048576, 65536}}));
        EXPECT_EQ(image.ranges_sha256, named_sha256(1048576, data));
    }
    release_prepared_image(&image);
    const std::string gzip_file = file_with(compress_image(image_format::gzip, data));
    EXPECT_EQ(PELKO_ERROR_USAGE,
              prepare_image(gzip_file, "", &image, &detail, {.request = map_request::holes}));

    // An Android sparse image of 4 blocks of 4096: don't care, raw, fill 0x01020304, don't care.
    std::vector<uint8_t> simg;
    auto put = [&](uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            simg.push_back(uint8_t(value >> (8 * i)));
    };
    put(0xED26FF3A, 4), put(1, 2), put(0, 2), put(28, 2), put(12, 2), put(4096, 4), put(4, 4), put(4, 4),
        put(0, 4);
    put(0xCAC3, 2), put(0, 2), put(1, 4), put(12, 4);
    put(0xCAC1, 2), put(0, 2), put(1, 4), put(12 + 4096, 4);
    simg.insert(simg.end(), data.begin(), data.begin() + 4096);
    put(0xCAC2, 2), put(0, 2), put(1, 4), put(16, 4), put(0x01020304, 4);
    put(0xCAC3, 2), put(0, 2), put(1, 4), put(12, 4);
    std::vector<uint8_t> expanded(16384, 0), extents(data.begin(), data.begin() + 4096);
    std::copy_n(data.begin(), 4096, expanded.begin() + 4096);
    for (size_t i = 0; i < 4096; ++i)
        expanded[8192 + i] = uint8_t(0x04 - i % 4), extents.push_back(uint8_t(0x04 - i % 4));
    for (image_format format : {image_format::raw, image_format::xz}) {
        const std::string file = file_with(compress_image(format, simg));
        ASSERT_EQ(PELKO_OK, prepare_image(file, "", &image, &detail, {.request = map_request::automatic}))
            << detail;
        EXPECT_TRUE(image.spooled);
        EXPECT_EQ(image.map_origin, image_map_origin::android_sparse);
        EXPECT_STREQ(input_compression_name(image), format == image_format::xz ? "xz" : "none");
        EXPECT_EQ(image.map.extents, (std::vector<image_extent>{{4096, 8192}}));
        EXPECT_EQ(read_back(image, 0, 16384), expanded);
        EXPECT_EQ(image.sha256, sha256_hex(expanded.data(), expanded.size()));
        EXPECT_EQ(image.ranges_sha256, named_sha256(4096, extents));
        release_prepared_image(&image);
        // Without a map it is still expanded, and written whole.
        ASSERT_EQ(PELKO_OK, prepare_image(file, "", &image, &detail)) << detail;
        EXPECT_EQ(image.map_origin, image_map_origin::none);
        EXPECT_STREQ(input_format_name(image), "android_sparse");
        EXPECT_EQ(read_back(image, 0, 16384), expanded);
        release_prepared_image(&image);
    }
}

// A map of more extents than the board takes is fitted to its limit before it is sent: an Android
// sparse image of 4-byte blocks whose data blocks alternate with gaps, one more than the limit.
TEST_F(PreparedImage, AMapOfMoreExtentsThanTheBoardTakesIsFittedToItsLimit) {
    const uint32_t data_blocks = PELKO_EXTENT_COUNT_MAX + 1;
    std::vector<uint8_t> simg;
    auto put = [&](uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            simg.push_back(uint8_t(value >> (8 * i)));
    };
    put(0xED26FF3A, 4), put(1, 2), put(0, 2), put(28, 2), put(12, 2), put(4, 4), put(2 * data_blocks, 4),
        put(2 * data_blocks, 4), put(0, 4);
    for (uint32_t block = 0; block < data_blocks; ++block) {
        put(0xCAC1, 2), put(0, 2), put(1, 4), put(16, 4), put(block, 4);
        put(0xCAC3, 2), put(0, 2), put(1, 4), put(12, 4);
    }
    const std::string file = file_with(simg);
    prepared_image image{};
    std::string detail;
    ASSERT_EQ(PELKO_OK, prepare_image(file, "", &image, &detail, {.request = map_request::automatic}))
        << detail;
    EXPECT_EQ(image.map.extents.size(), PELKO_EXTENT_COUNT_MAX);
    uint64_t mapped = 0;
    for (const image_extent& extent : image.map.extents)
        mapped += extent.length;
    EXPECT_EQ(mapped, 4u * data_blocks + 4) << "one gap joined";
    release_prepared_image(&image);
}
