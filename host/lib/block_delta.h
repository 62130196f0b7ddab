// A re-flash that sends only what changed: an image's mapped ranges cut into blocks, the board's digest
// of each block compared with the image's, and the map of the blocks that differ, which a sparse upload
// then carries. Owns the cutting and the comparison; nothing is skipped unless the board's list has
// exactly the shape asked for.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host_status.h"
#include "image_map.h"
#include "pelko_protocol.h"

struct prepared_image;

using block_sha256 = std::array<uint8_t, PELKO_SHA256_BYTES>;

// The block size a delta asks for: 1 MiB (a whole number of PELKO_BLOCK_UNIT), larger where the map
// would make more blocks than a board keeps; 0 where no block size fits the request.
inline constexpr uint64_t DELTA_BLOCK_SIZE = 1024 * 1024;
uint64_t delta_block_size(const image_map& map);
// The map's extents cut into blocks of block_size from each extent's own start (its last block shorter),
// as the board cuts the ranges named to it.
std::vector<image_extent> cut_blocks(const image_map& map, uint64_t block_size);
// The image's digest of each block as the board computes it (SHA-256 over the block's offset and length,
// 8 bytes little-endian each, and its bytes), as 64 lowercase hex digits.
pelko_status image_block_digests(const prepared_image& image, const std::vector<image_extent>& blocks,
                                 std::vector<std::string>* digests, std::string* detail);

// What a board said of the blocks named to it: its digest record's length (the bytes hashed) and sha256
// (the SHA-256 of the block digests in order), the block count its pages gave, and the digests.
struct board_block_list {
    uint64_t length = 0;
    block_sha256 sha256{};
    uint64_t blocks = 0;
    std::vector<block_sha256> digests;
};

struct block_delta {
    image_map send;              // the blocks to write, neighbours joined; every mapped block on a fallback
    uint64_t blocks = 0;         // the blocks compared
    uint64_t blocks_skipped = 0; // those whose digests matched: the board holds them
    std::string note;            // empty when the board's list was used, else why every block goes
};

// The blocks whose digests differ from the image's (a block digest covers the block's offset and length,
// so one cut at another size never matches). A list of another length or count than asked for, or whose
// sha256 is not the SHA-256 of its digests, makes every mapped block go, with a note.
block_delta compare_block_digests(const image_map& map, const std::vector<image_extent>& blocks,
                                  const std::vector<std::string>& image, const board_block_list& board);
// Every mapped block goes, for `why`.
block_delta full_delta(const image_map& map, const std::string& why);
