/*
 * Builds image maps by hand and from a real sparse file, and checks the extents that come out.
 * Extents lie in ascending order without overlap, inside the image. The limit test shrinks a fresh
 * copy of one list per case; the hole test lets find_data_regions fill the map.
 */
#include "image_map.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "sparse_holes.h"
#include "temp_file.h"

namespace {

using extents = std::vector<image_extent>;

// The first two appends touch at 10 and become {0, 15}, the zero length adds nothing, and {40, 60}
// may end exactly at 100: 15 + 60 = 75.
TEST(ImageMap, AppendJoinsTouchingExtentsAndCheckFindsFaults) {
    image_map map{100, {}};
    append_extent(&map, 0, 10);
    append_extent(&map, 10, 5);
    append_extent(&map, 20, 0);
    append_extent(&map, 40, 60);
    EXPECT_EQ(map.extents, (extents{{0, 15}, {40, 60}}));
    EXPECT_EQ(mapped_bytes(map), 75u);
    std::string reason;
    EXPECT_TRUE(check_image_map(map, &reason));
    const struct {
        extents list;
        const char* fault;
    } cases[] = {{{{0, 10}, {5, 10}}, "starts before"},
                 {{{20, 10}, {0, 5}}, "starts before"},
                 {{{0, 0}}, "empty"},
                 {{{90, 11}}, "past the image"},
                 {{{UINT64_MAX, 2}}, "past the image"}};
    // UINT64_MAX + 2 wraps to 1, so a plain sum of offset and length would pass as inside 100
    // bytes.
    for (const auto& c : cases) {
        EXPECT_FALSE(check_image_map({100, c.list}, &reason)) << c.fault;
        EXPECT_NE(reason.find(c.fault), std::string::npos) << reason;
    }
}

TEST(ImageMap, LimitJoinsAcrossTheSmallestGapsFirst) {
    // The gaps are 2, 78, 1, 88 and 1. Five extents take one join, at the earlier gap of 1; three
    // take both and the gap of 2. A limit of 0 acts as 1.
    const extents start = {{0, 10}, {12, 10}, {100, 10}, {111, 1}, {200, 5}, {206, 4}};
    const struct {
        size_t most;
        extents expected;
    } cases[] = {
        {6, start},
        {5, {{0, 10}, {12, 10}, {100, 12}, {200, 5}, {206, 4}}},
        {3, {{0, 22}, {100, 12}, {200, 10}}},
        {1, {{0, 210}}},
        {0, {{0, 210}}},
    };
    for (const auto& c : cases) {
        image_map map{300, start};
        limit_extents(&map, c.most);
        EXPECT_EQ(map.extents, c.expected) << c.most;
    }
}

#ifndef _WIN32
// (Not on Windows: its files report no holes there, see platform_seek_region.)
TEST(SparseHoles, FindsTheDataRegionsOfASparseFile) {
    temp_dir dir;
    const std::string path = dir.path + "/holes.img";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> data = random_bytes(8192, 1);
    ASSERT_EQ(pwrite(fd, data.data(), 4096, 1 << 20), 4096);
    ASSERT_EQ(pwrite(fd, data.data(), 8192, 3 << 20), 8192);
    ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
    // An offset other than 0 shows, at the end, whether the search put the file position back.
    ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
    image_map map;
    std::string detail;
    ASSERT_EQ(find_data_regions(fd, &map, &detail), PELKO_OK) << detail;
    EXPECT_EQ(map.image_size, uint64_t{8} << 20);
    // File systems report data in their own blocks: the regions hold the written bytes, and the
    // holes between them stay out.
    ASSERT_EQ(map.extents.size(), 2u);
    EXPECT_LE(map.extents[0].offset, uint64_t{1} << 20);
    EXPECT_GE(map.extents[0].offset + map.extents[0].length, (uint64_t{1} << 20) + 4096);
    EXPECT_LE(map.extents[1].offset, uint64_t{3} << 20);
    EXPECT_GE(map.extents[1].offset + map.extents[1].length, (uint64_t{3} << 20) + 8192);
    // Only 12288 bytes were written, so this leaves room for block rounding but not for the first
    // hole of 1 MiB.
    EXPECT_LT(mapped_bytes(map), uint64_t{1} << 20);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 5);
    close(fd);
}
#endif

} // namespace
