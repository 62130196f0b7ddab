/*
 * Walks an Android sparse image front to back from a byte source that can only be read onward, and
 * gives out its data as extents with expanded bytes. start must succeed first, since it sets the
 * sizes and counts the rest depends on. Then next_extent finds the next chunk with data and read
 * delivers that extent's bytes, until next_extent reports no more. The two share the position
 * within the current extent, so next_extent can pass over raw data the caller left unread.
 */
#include "android_sparse.h"

#include <algorithm>
#include <cstring>

#include "little_endian.h"

namespace {

// The four types are consecutive, which lets next_extent refuse an unknown one with a single range
// check.
constexpr uint16_t CHUNK_RAW = 0xCAC1, CHUNK_FILL = 0xCAC2, CHUNK_DONT_CARE = 0xCAC3, CHUNK_CRC32 = 0xCAC4;
constexpr size_t FILE_HEADER = 28, CHUNK_HEADER = 12;

// Packed to match the file byte for byte, so it can be read into directly; the fields are
// little-endian and go through from_little_endian before use.
struct __attribute__((packed)) sparse_file_header {
    uint32_t magic;
    uint16_t major, minor;
    uint16_t file_header_size, chunk_header_size;
    uint32_t block_size, total_blocks, total_chunks, image_checksum;
};
struct __attribute__((packed)) sparse_chunk_header {
    uint16_t type, reserved;
    uint32_t blocks, total_size; // total_size counts the chunk header
};
static_assert(sizeof(sparse_file_header) == FILE_HEADER && sizeof(sparse_chunk_header) == CHUNK_HEADER);

pelko_status bad(std::string* detail, const std::string& reason) {
    *detail = "sparse image: " + reason;
    return PELKO_ERROR_BAD_IMAGE;
}

} // namespace

bool is_android_sparse(const uint8_t* head, size_t length) {
    uint32_t magic = 0;
    if (length < sizeof magic) return false;
    // Copied rather than cast, since head need not be aligned for a uint32_t.
    memcpy(&magic, head, sizeof magic);
    return from_little_endian(magic) == ANDROID_SPARSE_MAGIC;
}

// Turns a short read into a bad-image fault that names the part cut off. A failure of the source
// itself passes through with its own status and detail.
pelko_status android_sparse_reader::read_exactly(uint8_t* buffer, size_t length, const char* what,
                                                 std::string* detail) {
    size_t got = 0;
    pelko_status status = read_(buffer, length, &got, detail);
    if (status == PELKO_OK && got < length) return bad(detail, std::string("it ends inside ") + what);
    return status;
}

// Skips by reading and discarding, as the source has no seek: 10000 bytes go as 4096, 4096 and
// 1808.
pelko_status android_sparse_reader::skip(uint64_t length, const char* what, std::string* detail) {
    uint8_t scrap[4096];
    for (; length > 0; length -= std::min<uint64_t>(length, sizeof scrap)) {
        pelko_status status = read_exactly(scrap, std::min<uint64_t>(length, sizeof scrap), what, detail);
        if (status != PELKO_OK) return status;
    }
    return PELKO_OK;
}

pelko_status android_sparse_reader::start(std::string* detail) {
    sparse_file_header header;
    pelko_status status =
        read_exactly(reinterpret_cast<uint8_t*>(&header), sizeof header, "its header", detail);
    if (status != PELKO_OK) return status;
    if (from_little_endian(header.magic) != ANDROID_SPARSE_MAGIC) return bad(detail, "the magic is wrong");
    if (from_little_endian(header.major) != 1)
        return bad(detail, "version " + std::to_string(from_little_endian(header.major)) + " is not 1");
    block_size_ = from_little_endian(header.block_size);
    total_blocks_ = from_little_endian(header.total_blocks);
    total_chunks_ = from_little_endian(header.total_chunks);
    chunk_header_size_ = from_little_endian(header.chunk_header_size);
    const uint16_t file_header_size = from_little_endian(header.file_header_size);
    // These lower bounds keep the subtractions that skip the extra header bytes, here and in
    // next_extent, from wrapping below zero.
    if (file_header_size < FILE_HEADER || chunk_header_size_ < CHUNK_HEADER)
        return bad(detail, "its header sizes are too small");
    // A block must hold the 4-byte fill pattern a whole number of times, so that every fill extent
    // starts at the pattern's first byte.
    if (block_size_ == 0 || block_size_ % 4 != 0)
        return bad(detail, "block size " + std::to_string(block_size_) + " is not a multiple of 4");
    // A longer header is accepted and its extra bytes passed over: a stated size of 32 skips 4.
    return skip(file_header_size - FILE_HEADER, "its header", detail);
}

pelko_status android_sparse_reader::next_extent(image_extent* extent, bool* more, std::string* detail) {
    // A fill extent has no bytes left in the source, since its pattern was read with the chunk.
    // Skipping there would eat into the next chunk's header.
    pelko_status status = fill_ ? PELKO_OK : skip(extent_length_ - extent_read_, "a raw chunk", detail);
    extent_length_ = extent_read_ = 0;
    while (status == PELKO_OK) {
        if (chunks_read_ == total_chunks_) {
            if (blocks_seen_ != total_blocks_)
                return bad(detail, "its chunks cover " + std::to_string(blocks_seen_) +
                                       " blocks, its header says " + std::to_string(total_blocks_));
            *more = false;
            return PELKO_OK;
        }
        sparse_chunk_header chunk;
        status = read_exactly(reinterpret_cast<uint8_t*>(&chunk), sizeof chunk, "a chunk header", detail);
        if (status == PELKO_OK) status = skip(chunk_header_size_ - CHUNK_HEADER, "a chunk header", detail);
        if (status != PELKO_OK) return status;
        ++chunks_read_;
        const uint16_t type = from_little_endian(chunk.type);
        const uint64_t blocks = from_little_endian(chunk.blocks);
        // The clamp keeps body from wrapping when total_size is smaller than the header; the size
        // check below then refuses the chunk.
        const uint64_t body = uint64_t{from_little_endian(chunk.total_size)} -
                              std::min<uint32_t>(from_little_endian(chunk.total_size), chunk_header_size_);
        const uint64_t bytes = blocks * block_size_;
        const std::string name = "chunk " + std::to_string(chunks_read_);
        // With 4096-byte blocks and a 12-byte chunk header, a raw chunk of 3 blocks needs a
        // total_size of 12300, which leaves a body of 12288. Fill and CRC32 chunks carry 4 bytes.
        const uint64_t expected_body = type == CHUNK_RAW ? bytes : type == CHUNK_DONT_CARE ? 0 : 4;
        if (type < CHUNK_RAW || type > CHUNK_CRC32) return bad(detail, name + " has an unknown type");
        if (uint64_t{from_little_endian(chunk.total_size)} < chunk_header_size_ || body != expected_body)
            return bad(detail, name + " has the wrong size for its type");
        // The sum is taken in 64 bits, so a huge block count cannot wrap past this check.
        if (blocks_seen_ + blocks > total_blocks_) return bad(detail, name + " lies past the image's end");
        if (type == CHUNK_CRC32) {
            // A checksum of the image up to here: not checked (the reader does not expand the
            // don't-care chunks it would cover); the bytes themselves are checked by the board digest.
            status = skip(4, "a CRC32 chunk", detail);
            continue;
        }
        const uint64_t offset = blocks_seen_ * block_size_;
        // Don't-care blocks count too: they move the offset of later extents and are part of the
        // total compared at the end.
        blocks_seen_ += blocks;
        fill_ = type == CHUNK_FILL;
        if (fill_) status = read_exactly(pattern_, sizeof pattern_, "a fill chunk", detail);
        // A chunk without data to give out, or with zero blocks, leads on to the next one; a
        // failed pattern read ends the loop through its condition.
        if (status != PELKO_OK || type == CHUNK_DONT_CARE || blocks == 0) continue;
        extent_length_ = bytes;
        *extent = {offset, bytes};
        *more = true;
        return PELKO_OK;
    }
    return status;
}

pelko_status android_sparse_reader::read(uint8_t* buffer, size_t length, size_t* got, std::string* detail) {
    // At the end of an extent, or before the first one, take is 0 and the caller gets *got 0 with
    // PELKO_OK.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(length, extent_length_ - extent_read_));
    *got = 0;
    if (fill_) {
        // Counting from the extent's start keeps the pattern in step across calls: after 6 bytes,
        // the next one is pattern_[2].
        for (size_t i = 0; i < take; ++i)
            buffer[i] = pattern_[(extent_read_ + i) % 4];
    } else {
        pelko_status status = read_exactly(buffer, take, "a raw chunk", detail);
        if (status != PELKO_OK) return status;
    }
    extent_read_ += take;
    *got = take;
    return PELKO_OK;
}
