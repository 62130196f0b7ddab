// Block-map files (.bmap): the XML list of an image's mapped block ranges, read with libexpat, its
// version and its own checksum checked, and the checksums of its ranges compared as the image's bytes
// go by. A bmap_file owns the parsed ranges; a bmap_range_check owns the digest of the range it is in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host_status.h"
#include "image_map.h"

enum class bmap_checksum { none, sha1, sha256 };

struct bmap_range {
    uint64_t first_block;
    uint64_t last_block;
    std::string checksum; // lowercase hex; empty when the range has none
};

struct bmap_file {
    unsigned major = 0, minor = 0;
    uint64_t image_size = 0;
    uint64_t block_size = 0;
    uint64_t blocks_count = 0;
    uint64_t mapped_blocks = 0;
    bmap_checksum checksum_type = bmap_checksum::none;
    std::vector<bmap_range> ranges;
};

// Parses the text of a block-map file: versions 1.x and 2.x, ranges in increasing order inside the
// image, the counts consistent, and the file's own checksum (taken with its value all zeros) right.
// A fault: PELKO_ERROR_BAD_IMAGE with the reason in *detail.
pelko_status parse_bmap(const std::string& text, bmap_file* bmap, std::string* detail);
// Reads and parses the file at path (PELKO_ERROR_FILE when it cannot be read).
pelko_status read_bmap_file(const std::string& path, bmap_file* bmap, std::string* detail);
// The ranges as byte extents, the last one cut at the image's end.
image_map bmap_image_map(const bmap_file& bmap);
// Where a block map of the image at `image_path` may lie, in the order to try: IMAGE.bmap, and for a
// compressed IMAGE.xz (.gz, .zst, .bz2) also IMAGE.bmap and then IMAGE.xz.bmap.
std::vector<std::string> bmap_paths_for(const std::string& image_path);

// Compares the ranges' checksums with the image's bytes as they are read, in increasing order of
// offset (bytes outside the ranges may be given or left out).
class bmap_range_check {
  public:
    explicit bmap_range_check(const bmap_file& bmap);
    ~bmap_range_check();
    // The bytes at image offset `offset`; PELKO_ERROR_BAD_IMAGE when a range they complete differs.
    pelko_status feed(uint64_t offset, const uint8_t* bytes, size_t length, std::string* detail);
    // At the image's end: PELKO_ERROR_BAD_IMAGE when a range with a checksum was not read whole.
    pelko_status finish(std::string* detail);

  private:
    struct digest;
    const bmap_file& bmap_;
    size_t range_ = 0;    // the range being read
    uint64_t hashed_ = 0; // its bytes hashed so far
    std::unique_ptr<digest> digest_;
};
