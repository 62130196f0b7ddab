/*
 * Works out which blocks of an image a board already holds, so that an upload can carry just the
 * others. A block size is chosen from the map, the map is cut into blocks, and the image's digests
 * of those blocks are compared with the board's list. The same block vector must serve the
 * cutting, the hashing and the comparison, because digests are matched by index. A list that does
 * not fit the request leads to a full write.
 */
#include "block_delta.h"

#include <algorithm>

#include "prepared_image.h"
#include "sha256.h"

uint64_t delta_block_size(const image_map& map) {
    // With this many extents no block would be left to spare, and the division by spare below
    // needs it above zero.
    if (map.extents.size() >= PELKO_BLOCK_DIGESTS_MAX) return 0;
    // Each extent may end in a short block: the blocks left for the bytes are the rest.
    const uint64_t spare = PELKO_BLOCK_DIGESTS_MAX - map.extents.size();
    // Rounds to a unit count strictly above mapped bytes / spare, so the whole blocks number fewer
    // than spare. One short block per extent then still keeps the total within the limit.
    const uint64_t units =
        std::max<uint64_t>(DELTA_BLOCK_SIZE / PELKO_BLOCK_UNIT,
                           (mapped_bytes(map) / spare + PELKO_BLOCK_UNIT) / PELKO_BLOCK_UNIT);
    return units > UINT16_MAX ? 0 : units * PELKO_BLOCK_UNIT;
}

std::vector<image_extent> cut_blocks(const image_map& map, uint64_t block_size) {
    std::vector<image_extent> blocks;
    for (const image_extent& extent : map.extents)
        for (uint64_t at = extent.offset; at < extent.offset + extent.length; at += block_size)
            blocks.push_back({at, std::min(block_size, extent.offset + extent.length - at)});
    return blocks;
}

pelko_status image_block_digests(const prepared_image& image, const std::vector<image_extent>& blocks,
                                 std::vector<std::string>* digests, std::string* detail) {
    return hash_named_ranges(image, blocks, true, digests, detail);
}

block_delta full_delta(const image_map& map, const std::string& why) {
    return {map, 0, 0, why + ": every mapped block is written"};
}

namespace {

// Empty when the board's list answers the request for `blocks`, else what is wrong with it.
std::string list_fault(const std::vector<image_extent>& blocks, uint64_t length,
                       const board_block_list& board) {
    if (board.length != length)
        return "the board hashed " + std::to_string(board.length) + " bytes of " + std::to_string(length);
    // The comparison loop indexes board.digests by block number, so the count must match before it
    // runs.
    if (board.blocks != blocks.size() || board.digests.size() != blocks.size())
        return "the board gave " + std::to_string(board.digests.size()) + " block digests of " +
               std::to_string(board.blocks) + " for " + std::to_string(blocks.size()) + " blocks";
    // Hashes the raw digest bytes in order, so a missing, swapped or altered digest shows up as a
    // different sum.
    sha256_digest all;
    for (const block_sha256& digest : board.digests)
        all.update(digest.data(), digest.size());
    if (all.finish_hex() != digest_hex(board.sha256.data(), board.sha256.size()))
        return "the board's block digests are not those its digest record sums up";
    return "";
}

} // namespace

block_delta compare_block_digests(const image_map& map, const std::vector<image_extent>& blocks,
                                  const std::vector<std::string>& image, const board_block_list& board) {
    const std::string fault = list_fault(blocks, mapped_bytes(map), board);
    if (!fault.empty())
        return full_delta(map, "the board's block digests do not fit the request (" + fault + ")");
    // Starts with an empty map of the same image size; the loop adds the blocks to send.
    block_delta delta{{map.image_size, {}}, blocks.size(), 0, ""};
    for (size_t i = 0; i < blocks.size(); ++i) {
        // A block for which the image has no digest counts as different and is sent.
        if (i < image.size() && image[i] == digest_hex(board.digests[i].data(), board.digests[i].size()))
            ++delta.blocks_skipped;
        else
            append_extent(&delta.send, blocks[i].offset, blocks[i].length);
    }
    return delta;
}
