// pelkodfu write of an image the board holds already, wholly or in part: the board's block digests
// of the mapped ranges leave only the blocks that differ to be sent. The same ext4 image twice sends
// nothing; a byte changed in the board's storage sends its block; the image with one file rewritten
// (tests/board/make-map-fixtures) sends the blocks that differ from what the board holds. Each write is
// verified and leaves the board holding the image over its mapped ranges.
#include <sys/stat.h>

#include <algorithm>

#include "board_support.h"
#include "prepared_image.h"

namespace {

constexpr char MAPS[] = "/root/maps/";
constexpr char LOG_PATH[] = "/root/delta.log";
constexpr uint64_t BLOCK = 1024 * 1024;

class DeltaWrite : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        struct stat st;
        if (stat((std::string(MAPS) + "changed.img").c_str(), &st) != 0)
            GTEST_SKIP() << "no map fixtures on this board (the build machine lacks their tools)";
    }
};

image_map map_of(const std::string& path) {
    prepared_image prepared{};
    std::string detail;
    EXPECT_EQ(PELKO_OK, prepare_image(path, "", &prepared, &detail, {.request = map_request::automatic}))
        << detail;
    image_map map = prepared.map;
    release_prepared_image(&prepared);
    return map;
}

// The number after "name": in the log's last record.
uint64_t logged(const std::string& name) {
    const std::vector<uint8_t> log = read_file(LOG_PATH);
    std::string text(log.begin(), log.end());
    text = text.substr(text.rfind('\n', text.size() - 2) + 1);
    const size_t at = text.find("\"" + name + "\":");
    EXPECT_NE(at, std::string::npos) << name << " in " << text;
    EXPECT_NE(text.find("\"verified\":true,\"verified_by\":\"board_digest\""), std::string::npos) << text;
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + name.size() + 3));
}

// The bytes of the map's blocks (1 MiB from each range's start) where `storage` differs from `image`.
uint64_t differing_blocks(const image_map& map, const std::vector<uint8_t>& storage,
                          const std::vector<uint8_t>& image) {
    uint64_t bytes = 0;
    for (const image_extent& e : map.extents)
        for (uint64_t at = e.offset; at < e.offset + e.length; at += BLOCK) {
            const uint64_t length = std::min(BLOCK, e.offset + e.length - at);
            if (!std::equal(image.begin() + std::ptrdiff_t(at), image.begin() + std::ptrdiff_t(at + length),
                            storage.begin() + std::ptrdiff_t(at)))
                bytes += length;
        }
    return bytes;
}

// The board's storage as the write must leave it: `before`, with the image over the map's ranges.
std::vector<uint8_t> written(std::vector<uint8_t> before, const std::vector<uint8_t>& image,
                             const image_map& map) {
    for (const image_extent& e : map.extents)
        std::copy_n(image.begin() + std::ptrdiff_t(e.offset), e.length,
                    before.begin() + std::ptrdiff_t(e.offset));
    return before;
}

} // namespace

TEST_F(DeltaWrite, OnlyTheBlocksTheBoardDoesNotHoldAreSent) {
    start_board();
    const std::string fs = std::string(MAPS) + "fs.img", changed = std::string(MAPS) + "changed.img";
    const std::vector<uint8_t> fs_image = read_file(fs), changed_image = read_file(changed);
    const image_map fs_map = map_of(fs), changed_map = map_of(changed);
    write_file(FIRMWARE_PATH, random_bytes(fs_image.size(), 91));
    shell(std::string("rm -f ") + LOG_PATH);
    const std::string write = std::string("pelkodfu --log ") + LOG_PATH + " write ";
    // The first write finds nothing of the image on the board.
    std::vector<uint8_t> before = read_file(FIRMWARE_PATH);
    ASSERT_EQ(0, shell(write + fs));
    EXPECT_EQ(logged("bytes_sent"), differing_blocks(fs_map, before, fs_image));
    EXPECT_GT(logged("bytes_sent"), mapped_bytes(fs_map) / 2);
    struct {
        const char* name;
        const std::string& path;
        const std::vector<uint8_t>& image;
        const image_map& map;
        size_t corrupted; // a byte of the board's storage changed first; SIZE_MAX: none
    } cases[] = {
        {"the same image again", fs, fs_image, fs_map, SIZE_MAX},
        {"a byte changed in the board's storage", fs, fs_image, fs_map,
         size_t(fs_map.extents.back().offset + 5)},
        {"the image with one file rewritten", changed, changed_image, changed_map, SIZE_MAX},
    };
    for (const auto& c : cases) {
        before = read_file(FIRMWARE_PATH);
        if (c.corrupted != SIZE_MAX) {
            before[c.corrupted] ^= 0xFF;
            write_file(FIRMWARE_PATH, before);
        }
        const uint64_t expected = differing_blocks(c.map, before, c.image);
        ASSERT_EQ(0, shell(write + c.path)) << c.name;
        EXPECT_EQ(logged("bytes_sent"), expected) << c.name;
        EXPECT_EQ(logged("mapped_bytes"), mapped_bytes(c.map)) << c.name;
        if (c.corrupted == SIZE_MAX && &c.image == &fs_image) {
            EXPECT_LE(logged("bytes_sent"), mapped_bytes(c.map) / 100) << c.name;
        } else {
            EXPECT_GT(logged("bytes_sent"), 0u) << c.name;
            EXPECT_GT(logged("blocks_skipped"), 0u) << c.name;
        }
        EXPECT_EQ("", describe_difference(written(before, c.image, c.map), read_file(FIRMWARE_PATH)))
            << c.name;
    }
    // --no-delta sends every mapped block of the image the board holds.
    ASSERT_EQ(0, shell(write + fs + " --no-delta"));
    EXPECT_EQ(logged("bytes_sent"), mapped_bytes(fs_map));
    EXPECT_EQ(logged("blocks_skipped"), 0u);
}
