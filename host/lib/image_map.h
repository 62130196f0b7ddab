// The parts of an image that hold data (the ranges of a block map, the chunks of a sparse image, the
// data regions of a sparse file): extents in increasing order over an image of known size. An
// image_map owns its list; only the extents are written to a board, the rest stays as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct image_extent {
    uint64_t offset;
    uint64_t length;
    bool operator==(const image_extent&) const = default;
};

struct image_map {
    uint64_t image_size = 0;
    std::vector<image_extent> extents;
};

uint64_t mapped_bytes(const image_map& map);
// Adds an extent after the last one, joined to it when the two touch. Empty extents are dropped.
void append_extent(image_map* map, uint64_t offset, uint64_t length);
// True when every extent is non-empty, inside the image, and starts after the one before ends;
// else false with the first fault in *reason.
bool check_image_map(const image_map& map, std::string* reason);
// Joins neighbours across the smallest gaps until at most `most` extents are left (at least 1): the
// bytes of a joined gap are then written as well.
void limit_extents(image_map* map, size_t most);
