// Android sparse images (the img2simg format): a header, then chunks of raw blocks, of a repeated
// 4-byte fill pattern, of blocks not cared about, and CRC32 records. The reader walks them in order
// from any byte source (a file, a decompressor), yields the extents that hold data and their
// expanded bytes; don't-care chunks are left out. It owns only its place in the chunk list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "host_status.h"
#include "image_map.h"

inline constexpr uint32_t ANDROID_SPARSE_MAGIC = 0xED26FF3A;

// True when `head` starts with the magic of a sparse image (little-endian).
bool is_android_sparse(const uint8_t* head, size_t length);

// Fills buffer with the next bytes of the sparse file; *got < length only at its end.
using sparse_byte_reader =
    std::function<pelko_status(uint8_t* buffer, size_t length, size_t* got, std::string* detail)>;

class android_sparse_reader {
  public:
    explicit android_sparse_reader(sparse_byte_reader read) : read_(std::move(read)) {}
    // Reads and checks the file header. A fault anywhere: PELKO_ERROR_BAD_IMAGE with the reason.
    pelko_status start(std::string* detail);
    uint64_t image_size() const { return uint64_t{block_size_} * total_blocks_; }
    uint32_t block_size() const { return block_size_; }
    // The next raw or fill chunk as an extent; *more false after the last chunk (when the chunks
    // have covered the image exactly). Data of the extent before that was not read is skipped.
    pelko_status next_extent(image_extent* extent, bool* more, std::string* detail);
    // Up to `length` bytes of the current extent's expanded data; *got 0 at its end.
    pelko_status read(uint8_t* buffer, size_t length, size_t* got, std::string* detail);

  private:
    pelko_status read_exactly(uint8_t* buffer, size_t length, const char* what, std::string* detail);
    pelko_status skip(uint64_t length, const char* what, std::string* detail);

    sparse_byte_reader read_;
    uint32_t block_size_ = 0, total_blocks_ = 0, total_chunks_ = 0;
    uint16_t chunk_header_size_ = 0;
    uint32_t chunks_read_ = 0;
    uint64_t blocks_seen_ = 0;
    bool fill_ = false; // the current extent repeats `pattern_`
    uint8_t pattern_[4] = {};
    uint64_t extent_length_ = 0, extent_read_ = 0;
};
