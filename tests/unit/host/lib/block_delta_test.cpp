#include "block_delta.h"

#include <gtest/gtest.h>

#include "sha256.h"

namespace {

using extents = std::vector<image_extent>;
constexpr uint64_t MiB = 1024 * 1024;

// Made-up block digests: block i's bytes all i + 1, distinct from any other block's.
block_sha256 fake_digest(size_t i) {
    block_sha256 digest{};
    digest.fill(uint8_t(i + 1));
    return digest;
}

// The board's list as a board that holds `digests` gives it, whole and consistent.
board_block_list board_list(uint64_t length, const std::vector<block_sha256>& digests) {
    board_block_list list{length, {}, digests.size(), digests};
    sha256_digest all;
    for (const block_sha256& d : digests)
        all.update(d.data(), d.size());
    const std::string hex = all.finish_hex();
    for (size_t i = 0; i < list.sha256.size(); ++i)
        list.sha256[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return list;
}

std::vector<std::string> hex_of(const std::vector<block_sha256>& digests) {
    std::vector<std::string> hex;
    for (const block_sha256& d : digests)
        hex.push_back(digest_hex(d.data(), d.size()));
    return hex;
}

} // namespace

// 1 MiB blocks, cut from each extent's own start, unless the map would make more blocks than a board
// keeps: then larger, and none at all where its extents alone are too many.
TEST(BlockDelta, BlocksAreCutFromEachExtentsStart) {
    const image_map map{8 * MiB, {{4096, 2 * MiB + 100}, {3 * MiB, 10}}};
    ASSERT_EQ(delta_block_size(map), MiB);
    EXPECT_EQ(cut_blocks(map, MiB),
              (extents{{4096, MiB}, {4096 + MiB, MiB}, {4096 + 2 * MiB, 100}, {3 * MiB, 10}}));
    const image_map huge{uint64_t(1) << 40, {{0, uint64_t(1) << 40}}};
    const uint64_t size = delta_block_size(huge);
    EXPECT_EQ(size % PELKO_BLOCK_UNIT, 0u);
    EXPECT_LE(cut_blocks(huge, size).size(), PELKO_BLOCK_DIGESTS_MAX);
    image_map crowded{2 * PELKO_BLOCK_DIGESTS_MAX, {}};
    for (uint64_t i = 0; i < PELKO_BLOCK_DIGESTS_MAX; ++i)
        crowded.extents.push_back({2 * i, 1});
    EXPECT_EQ(delta_block_size(crowded), 0u);
}

// Blocks whose digests match are skipped and the others sent, neighbours joined; a list that is not
// the one asked for (length, count, digests that its record does not sum up) sends every block.
TEST(BlockDelta, OnlyDifferingBlocksGoAndAListOfAnotherShapeSendsAll) {
    const image_map map{8 * MiB, {{0, 3 * MiB}, {5 * MiB, 100}}};
    const std::vector<image_extent> blocks = cut_blocks(map, MiB);
    const std::vector<block_sha256> held = {fake_digest(0), fake_digest(1), fake_digest(2), fake_digest(3)};
    const uint64_t length = mapped_bytes(map);
    struct {
        const char* name;
        std::vector<size_t> differing; // the image's blocks whose digests the board does not have
        board_block_list board;
        extents sent;
        uint64_t skipped;
        std::string fault; // in the note; empty: no note
    } cases[] = {
        {"all held", {}, board_list(length, held), {}, 4, ""},
        {"one differs", {1}, board_list(length, held), {{MiB, MiB}}, 3, ""},
        {"neighbours join", {1, 2, 3}, board_list(length, held), {{MiB, 2 * MiB}, {5 * MiB, 100}}, 1, ""},
        {"another length", {}, board_list(length - 1, held), map.extents, 0, "hashed"},
        {"one digest short",
         {},
         board_list(length, {held.begin(), held.end() - 1}),
         map.extents,
         0,
         "3 block"},
        {"a record that does not sum them up",
         {},
         [&] {
             board_block_list list = board_list(length, held);
             list.sha256[0] ^= 1;
             return list;
         }(),
         map.extents,
         0,
         "sums up"},
    };
    for (const auto& c : cases) {
        std::vector<block_sha256> image = held;
        for (size_t i : c.differing)
            image[i] = fake_digest(10 + i);
        const block_delta delta = compare_block_digests(map, blocks, hex_of(image), c.board);
        EXPECT_EQ(delta.send.extents, c.sent) << c.name;
        EXPECT_EQ(delta.blocks_skipped, c.skipped) << c.name;
        if (c.fault.empty())
            EXPECT_EQ(delta.note, "") << c.name;
        else
            EXPECT_NE(delta.note.find(c.fault), std::string::npos) << c.name << ": " << delta.note;
    }
}
