/*
 * Tests how a block map is read and how an image is checked against it. Maps come from two fixture
 * files, from edited copies of one of them, and from bmaptool where it is installed. A map that
 * parses goes through bmap_image_map, which turns block ranges into byte extents, and then into
 * bmap_range_check, which takes the image in pieces and gives its verdict by the time finish
 * returns. The fixture maps hold checksums of the bytes that fixture_image computes, so the two
 * have to change together.
 */
#include "bmap_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "sparse_holes.h"
#include "temp_file.h"

namespace {

const std::string data_dir = PELKO_TEST_DATA_DIR "/bmap/";

// The image that the hand-written maps describe: byte i is (7 i + 3) mod 256.
std::vector<uint8_t> fixture_image() {
    // 10000 is not a multiple of the map's 1024-byte blocks, so the last block is a short one:
    // block 9 starts at 9216 and holds 784 bytes.
    std::vector<uint8_t> image(10000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7 + 3);
    return image;
}

// Feeds the whole image to a range check in pieces of `piece` bytes.
pelko_status check_image(const bmap_file& bmap, const std::vector<uint8_t>& image, size_t piece,
                         std::string* detail) {
    // One check object lives for one pass over the image. A refusal from feed is returned at once,
    // so finish is reached only when the pieces so far were accepted.
    bmap_range_check check(bmap);
    for (size_t at = 0; at < image.size(); at += piece) {
        // The last piece is cut to what is left: with pieces of 4096 the 10000 bytes go in as
        // 4096, 4096 and 1808.
        pelko_status status = check.feed(at, image.data() + at, std::min(piece, image.size() - at), detail);
        if (status != PELKO_OK) return status;
    }
    return check.finish(detail);
}

TEST(BmapFile, ReadsAHandWrittenMapAndChecksTheImageAgainstIt) {
    bmap_file bmap;
    std::string detail;
    ASSERT_EQ(read_bmap_file(data_dir + "small.bmap", &bmap, &detail), PELKO_OK) << detail;
    EXPECT_EQ(bmap.major, 2u);
    EXPECT_EQ(bmap.image_size, 10000u);
    EXPECT_EQ(bmap.checksum_type, bmap_checksum::sha256);
    image_map map = bmap_image_map(bmap);
    EXPECT_EQ(map.image_size, 10000u);
    // Block ranges 1, 4-5 and 9 become bytes: 4-5 starts at 4 * 1024 = 4096 and is 2 * 1024 long,
    // while 9 ends with the image and not at a block boundary.
    EXPECT_EQ(map.extents, (std::vector<image_extent>{{1024, 1024}, {4096, 2048}, {9216, 784}}));
    EXPECT_EQ(mapped_bytes(map), 3856u);

    std::vector<uint8_t> image = fixture_image();
    // The verdict must not depend on how the image is cut: single bytes, pieces that start before
    // a range and end inside it (1000 to 1999 against block 1), pieces holding a whole range and
    // more, and the image in one go.
    for (size_t piece : {1u, 1000u, 4096u, 10000u})
        EXPECT_EQ(check_image(bmap, image, piece, &detail), PELKO_OK) << piece;
    // Only the mapped extents, as a sparse reader gives them.
    bmap_range_check extents_only(bmap);
    // The gaps, such as 2048 to 4095, are never fed, and finish must accept that, since the map
    // has no checksum for them.
    for (const image_extent& extent : map.extents)
        EXPECT_EQ(extents_only.feed(extent.offset, image.data() + extent.offset, extent.length, &detail),
                  PELKO_OK);
    EXPECT_EQ(extents_only.finish(&detail), PELKO_OK);

    std::vector<uint8_t> unmapped_changed = image;
    // Byte 3000 is in block 2, which the map leaves out, so the change must go unnoticed.
    unmapped_changed[3000] ^= 1;
    EXPECT_EQ(check_image(bmap, unmapped_changed, 777, &detail), PELKO_OK);
    // The first byte of the first range, the last byte of blocks 4-5 (4096 + 2048 - 1) and the
    // last byte of the image: range edges where an off-by-one would show.
    for (size_t changed : {1024u, 6143u, 9999u}) {
        std::vector<uint8_t> damaged = image;
        damaged[changed] ^= 1;
        EXPECT_EQ(check_image(bmap, damaged, 777, &detail), PELKO_ERROR_BAD_IMAGE) << changed;
    }
    // `detail` still holds the text of the loop's last round, the one that damaged byte 9999 in
    // block 9.
    EXPECT_NE(detail.find("blocks 9-9"), std::string::npos) << detail;
    // Cuts into the last range, which then has 284 of its 784 bytes. That must be told as a short
    // image and not only as a wrong checksum.
    image.resize(9500);
    EXPECT_EQ(check_image(bmap, image, 4096, &detail), PELKO_ERROR_BAD_IMAGE);
    EXPECT_NE(detail.find("shorter"), std::string::npos) << detail;
}

TEST(BmapFile, Version1WithSha1Checksums) {
    bmap_file bmap;
    std::string detail;
    ASSERT_EQ(read_bmap_file(data_dir + "v1.bmap", &bmap, &detail), PELKO_OK) << detail;
    EXPECT_EQ(bmap.checksum_type, bmap_checksum::sha1);
    std::vector<uint8_t> image = fixture_image();
    EXPECT_EQ(check_image(bmap, image, 500, &detail), PELKO_OK) << detail;
    image[5000] ^= 0x80;
    EXPECT_EQ(check_image(bmap, image, 500, &detail), PELKO_ERROR_BAD_IMAGE);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    // An ASSERT cannot be used in a function that returns a value, so a missing `from` is recorded
    // here and the text goes back unchanged. Only the first match is replaced.
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(BmapFile, RefusesBrokenMaps) {
    const std::string good = read_text(data_dir + "small.bmap");
    const struct {
        const char* name;
        std::string text;
        // All rows end in the same status, so this piece of the message is what proves which check
        // refused the map. Most edits also make the file checksum wrong, yet the more specific
        // reason is expected, so those checks have to report first. Only the "file checksum" row,
        // which adds a space and alters no value, is left for the checksum to catch.
        const char* reason;
    } cases[] = {
        {"version 3", replaced(good, "version=\"2.0\"", "version=\"3.0\""), "not supported"},
        {"version not a number", replaced(good, "version=\"2.0\"", "version=\"two\""), "major.minor"},
        {"file checksum", replaced(good, "<ImageSize> 10000", "<ImageSize>  10000"), "damaged"},
        {"file checksum missing",
         replaced(replaced(good, "<BmapFileChecksum>", "<Other>"), "</BmapFileChecksum>", "</Other>"),
         "checksum is missing"},
        {"mapped count", replaced(good, "<MappedBlocksCount> 4", "<MappedBlocksCount> 5"),
         "MappedBlocksCount"},
        {"blocks count", replaced(good, "<BlocksCount> 10", "<BlocksCount> 11"), "BlocksCount"},
        {"overlapping ranges", replaced(good, "> 4-5 <", "> 1-5 <"), "does not come after"},
        {"range past the image", replaced(good, "> 9 <", "> 10 <"), "past the image"},
        {"range checksum length", replaced(good, "chksum=\"e9", "chksum=\""), "malformed checksum"},
        {"unknown checksum type", replaced(good, "> sha256 <", "> md5 <"), "not supported"},
        {"not XML", replaced(good, "</bmap>", "</bmop>"), "not XML"},
        {"other root", replaced(replaced(good, "<bmap ", "<map "), "</bmap>", "</map>"), "root"},
    };
    for (const auto& c : cases) {
        bmap_file bmap;
        std::string detail;
        EXPECT_EQ(parse_bmap(c.text, &bmap, &detail), PELKO_ERROR_BAD_IMAGE) << c.name;
        EXPECT_NE(detail.find(c.reason), std::string::npos) << c.name << ": " << detail;
    }
}

TEST(BmapFile, MapPathsBesideTheImageAndItsUncompressedName) {
    EXPECT_EQ(bmap_paths_for("/a/disk.img"), (std::vector<std::string>{"/a/disk.img.bmap"}));
    // For a compressed image the map named after the uncompressed image comes first, then the one
    // with the full name. The order matters to the comparison.
    EXPECT_EQ(bmap_paths_for("disk.img.xz"), (std::vector<std::string>{"disk.img.bmap", "disk.img.xz.bmap"}));
    EXPECT_EQ(bmap_paths_for("disk.zst"), (std::vector<std::string>{"disk.bmap", "disk.zst.bmap"}));
}

#ifndef _WIN32
// (Not on Windows: the users' tool and sparse files with holes are Linux's.)
// A map made by the block-map tool users have, from a sparse file: its extents are the file's data
// regions, and its checksums match the file's bytes.
TEST(BmapFile, ReadsTheMapOfTheUsersTool) {
    if (system("command -v bmaptool >/dev/null 2>&1") != 0) GTEST_SKIP() << "bmaptool is not installed";
    temp_dir dir;
    const std::string image_path = dir.path + "/disk.img", map_path = dir.path + "/disk.img.bmap";
    int fd = open(image_path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> data = random_bytes(10000, 7);
    // Data lies at 8192 to 18191 and 65536 to 69631 with holes around it; ftruncate then adds a
    // hole up to 200000. Both writes start on a multiple of 4096, so they can begin a block of
    // their own.
    ASSERT_EQ(pwrite(fd, data.data(), 10000, 8192), 10000);
    ASSERT_EQ(pwrite(fd, data.data(), 4096, 65536), 4096);
    ASSERT_EQ(ftruncate(fd, 200000), 0);
    image_map holes;
    std::string detail;
    // Where a data region ends depends on the file system's block size, so the expected extents
    // are asked of the file and not written down here.
    ASSERT_EQ(find_data_regions(fd, &holes, &detail), PELKO_OK) << detail;
    ASSERT_EQ(system(("bmaptool -q create -o " + map_path + " " + image_path).c_str()), 0);

    bmap_file bmap;
    ASSERT_EQ(read_bmap_file(map_path, &bmap, &detail), PELKO_OK) << detail;
    EXPECT_EQ(bmap_image_map(bmap).extents, holes.extents);
    std::vector<uint8_t> image = read_file(image_path);
    EXPECT_EQ(check_image(bmap, image, 65536, &detail), PELKO_OK) << detail;
    // Byte 13192 is inside the first write, so a checksum has to cover it.
    image[8192 + 5000] ^= 1;
    EXPECT_EQ(check_image(bmap, image, 65536, &detail), PELKO_ERROR_BAD_IMAGE);
    close(fd);
}
#endif

} // namespace
