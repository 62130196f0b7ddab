/*
 * Builds Android sparse images byte by byte, runs them through android_sparse_reader and compares
 * the extents and expanded bytes with what the chunks describe. The put helpers write the fields,
 * hand_built joins them into one small valid image, and reader_of serves such bytes from memory. A
 * walk must call start first, then next_extent, then read until it gives nothing before asking for
 * the next extent; expand does this for the tests. Broken images are the valid one with a field
 * changed or its end cut off, and the last test takes its input from img2simg instead.
 */
#include "android_sparse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "temp_file.h"

namespace {

using bytes = std::vector<uint8_t>;

// Lowest byte first, as the format wants: 0xDDCCBBAA goes out as AA BB CC DD, whatever the byte
// order of the machine running the test.
void put32(bytes* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void put16(bytes* out, uint16_t value) {
    out->push_back(static_cast<uint8_t>(value));
    out->push_back(static_cast<uint8_t>(value >> 8));
}
// Writes only the 12-byte chunk header; the caller must append exactly `body` bytes after it. The
// size field counts the header too, so 16 bytes of raw data give 28.
void put_chunk(bytes* out, uint16_t type, uint32_t blocks, uint32_t body) {
    put16(out, type);
    put16(out, 0);
    put32(out, blocks);
    put32(out, 12 + body);
}

constexpr uint32_t block = 8;

// raw 2 blocks, don't care 3, fill 2 (pattern 0xDDCCBBAA), CRC32, raw 1: 8 blocks of 8 bytes.
bytes hand_built(uint32_t total_blocks = 8) {
    // The count given goes into the header alone, while the chunks always cover 2 + 3 + 2 + 0 + 1
    // = 8 blocks. Passing 7 or 9 therefore makes an image whose header and chunks disagree.
    bytes image;
    put32(&image, ANDROID_SPARSE_MAGIC);
    put16(&image, 1);
    put16(&image, 0);
    put16(&image, 28);
    put16(&image, 12);
    put32(&image, block);
    put32(&image, total_blocks);
    // The number of chunks, with the CRC32 one counted although it covers no blocks; it must
    // change if a chunk is added below.
    put32(&image, 5);
    put32(&image, 0);
    put_chunk(&image, 0xCAC1, 2, 16);
    for (int i = 0; i < 16; ++i)
        image.push_back(static_cast<uint8_t>(i + 1));
    put_chunk(&image, 0xCAC3, 3, 0);
    put_chunk(&image, 0xCAC2, 2, 4);
    put32(&image, 0xDDCCBBAA);
    put_chunk(&image, 0xCAC4, 0, 4);
    put32(&image, 0x12345678);
    put_chunk(&image, 0xCAC1, 1, 8);
    for (int i = 0; i < 8; ++i)
        image.push_back(static_cast<uint8_t>(0xF0 + i));
    return image;
}

sparse_byte_reader reader_of(const bytes& file) {
    // Shared, so that copies of the returned function go on from one position. The file itself is
    // held by reference and must outlive the reader. At its end the function reports success with
    // 0 bytes, which leaves it to the reader to notice a file cut short.
    auto at = std::make_shared<size_t>(0);
    return [&file, at](uint8_t* buffer, size_t length, size_t* got, std::string*) {
        *got = std::min(length, file.size() - *at);
        memcpy(buffer, file.data() + *at, *got);
        *at += *got;
        return PELKO_OK;
    };
}

// Walks a sparse file: its extents, and the image with unmapped bytes 0, read in pieces of `piece`.
pelko_status expand(const bytes& file, size_t piece, std::vector<image_extent>* extents, bytes* image,
                    std::string* detail) {
    android_sparse_reader reader(reader_of(file));
    pelko_status status = reader.start(detail);
    if (status != PELKO_OK) return status;
    // Zeroed first because no extent covers the don't-care blocks, so nothing later writes there.
    image->assign(reader.image_size(), 0);
    for (;;) {
        image_extent extent;
        bool more = false;
        status = reader.next_extent(&extent, &more, detail);
        if (status != PELKO_OK || !more) return status;
        extents->push_back(extent);
        size_t got = 0, done = 0;
        do {
            // Asks for a full piece even when less of the extent is left, so the reader must stop
            // at the extent's end: with 4096 asked at offset 56 of a 64-byte image, more than 8
            // bytes would run past the buffer.
            status = reader.read(image->data() + extent.offset + done, piece, &got, detail);
            if (status != PELKO_OK) return status;
            done += got;
        } while (got > 0);
        EXPECT_EQ(done, extent.length);
    }
}

TEST(AndroidSparse, HandBuiltImageGivesItsDataExtentsAndExpandedBytes) {
    const bytes file = hand_built();
    EXPECT_TRUE(is_android_sparse(file.data(), file.size()));
    EXPECT_FALSE(is_android_sparse(file.data() + 1, file.size() - 1));
    bytes expected(64, 0);
    for (int i = 0; i < 16; ++i)
        expected[i] = static_cast<uint8_t>(i + 1);
    // The fill follows 2 raw and 3 unmapped blocks, so it starts at 5 * 8 = 40. As 40 is a
    // multiple of 4, i % 4 is the place in the pattern: byte 41 is 0xBB.
    for (int i = 40; i < 56; ++i)
        expected[i] = static_cast<uint8_t>(0xDDCCBBAA >> (8 * (i % 4)));
    for (int i = 0; i < 8; ++i)
        expected[56 + i] = static_cast<uint8_t>(0xF0 + i);
    // Pieces of 1 and 3 bytes break up the 4-byte fill pattern between reads, and 4096 is longer
    // than any extent here.
    for (size_t piece : {1u, 3u, 4096u}) {
        std::vector<image_extent> extents;
        bytes image;
        std::string detail;
        ASSERT_EQ(expand(file, piece, &extents, &image, &detail), PELKO_OK) << detail;
        // The fill ends at 56, where the last raw chunk begins, yet they stay two extents: the
        // reader gives one per data chunk and does not join neighbours.
        EXPECT_EQ(extents, (std::vector<image_extent>{{0, 16}, {40, 16}, {56, 8}}));
        EXPECT_EQ(image, expected) << piece;
    }
}

TEST(AndroidSparse, RefusesBrokenImages) {
    const bytes good = hand_built();
    bytes wrong_size = good;
    // The size field sits 8 bytes into the chunk header, which follows the 28-byte file header;
    // its low byte goes from 28 to 27.
    wrong_size[28 + 8] = 12 + 15; // the first raw chunk's total size one short
    bytes unknown_type = good;
    // Changes the low byte of the first chunk's type, turning 0xCAC1 into 0xCAC5.
    unknown_type[28] = 0xC5;
    bytes bad_block_size = good;
    bad_block_size[12] = 6;
    const struct {
        const char* name;
        bytes file;
        const char* reason;
    } cases[] = {
        {"cut short", bytes(good.begin(), good.end() - 3), "ends inside"},
        {"header cut", bytes(good.begin(), good.begin() + 20), "ends inside its header"},
        {"chunk size", wrong_size, "wrong size"},
        {"unknown type", unknown_type, "unknown type"},
        {"block size", bad_block_size, "multiple of 4"},
        {"fewer blocks than chunks", hand_built(7), "past the image"},
        {"more blocks than chunks", hand_built(9), "cover 8 blocks"},
    };
    for (const auto& c : cases) {
        std::vector<image_extent> extents;
        bytes image;
        std::string detail;
        EXPECT_EQ(expand(c.file, 4096, &extents, &image, &detail), PELKO_ERROR_BAD_IMAGE) << c.name;
        // All the cases return the same status, so only the text shows that the intended rule
        // caught the image.
        EXPECT_NE(detail.find(c.reason), std::string::npos) << c.name << ": " << detail;
    }
}

#ifndef _WIN32
// (Not on Windows: the users' tools and sparse files with holes are Linux's.)
// An image made by the users' img2simg from a sparse file with data and a constant run: its extents
// in order, the expanded bytes equal to the raw file, as simg2img expands it too.
TEST(AndroidSparse, ReadsTheImagesOfTheUsersTool) {
    if (system("command -v img2simg >/dev/null 2>&1 && command -v simg2img >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "img2simg and simg2img are not installed";
    temp_dir dir;
    const std::string raw_path = dir.path + "/disk.img", sparse_path = dir.path + "/disk.simg";
    bytes raw(1 << 20, 0);
    bytes data = random_bytes(20000, 3);
    std::copy(data.begin(), data.end(), raw.begin() + 4096);
    std::fill(raw.begin() + 65536, raw.begin() + 65536 + 8192, 0x5A); // becomes a fill chunk
    std::copy(data.begin(), data.begin() + 4096, raw.end() - 4096);
    int fd = open(raw_path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Writes only the three runs that hold data and leaves the rest as holes, so that the file is
    // sparse where the file system allows it.
    for (auto [at, length] :
         {std::pair<size_t, size_t>{4096, 20000}, {65536, 8192}, {raw.size() - 4096, 4096}})
        ASSERT_EQ(pwrite(fd, raw.data() + at, length, at), static_cast<ssize_t>(length));
    ASSERT_EQ(ftruncate(fd, raw.size()), 0);
    close(fd);
    ASSERT_EQ(system(("img2simg " + raw_path + " " + sparse_path + " 4096").c_str()), 0);
    ASSERT_EQ(system(("simg2img " + sparse_path + " " + dir.path + "/back.img").c_str()), 0);
    // Checks the tools' own round trip first, so that a mismatch further down points at the reader
    // and not at the input.
    ASSERT_EQ(read_file(dir.path + "/back.img"), raw);

    const bytes file = read_file(sparse_path);
    std::vector<image_extent> extents;
    bytes image;
    std::string detail;
    // 5000 is no multiple of the 4096-byte block, so reads end in the middle of blocks.
    ASSERT_EQ(expand(file, 5000, &extents, &image, &detail), PELKO_OK) << detail;
    EXPECT_EQ(image, raw);
    // img2simg writes zero blocks as fill chunks: data to be written, never left out.
    std::string reason;
    EXPECT_TRUE(check_image_map({raw.size(), extents}, &reason)) << reason;
}
#endif

} // namespace
