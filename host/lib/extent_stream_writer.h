// The extent stream of a sparse upload (ORLIX_WRITE_SPARSE) as the host sends it: for each extent of
// an image map a header and the image's bytes of that extent, then the end header; or, of a range list
// (ORLIX_NAME_RANGES), a named header per extent and no data. An extent_stream_writer owns only its
// place in the stream; the bytes come from the caller's reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "host_status.h"
#include "image_map.h"

// Exactly `length` image bytes from `offset`; a failure stops the stream.
using image_reader = std::function<pelko_status(uint64_t offset, uint8_t* buffer, size_t length)>;

// The stream's length in bytes: a header per extent, their data (none when `named`) and the end header.
uint64_t extent_stream_size(const image_map& map, bool named = false);

class extent_stream_writer {
  public:
    // `read` is not called for a range list (`named`).
    extent_stream_writer(const image_map& map, image_reader read, bool named = false)
        : map_(map), read_(std::move(read)), named_(named) {}
    // The stream's next `length` bytes (pieces of any size, never past its end).
    pelko_status fill(uint8_t* buffer, size_t length);

  private:
    const image_map& map_;
    image_reader read_;
    bool named_;
    size_t extent_ = 0;      // the extent whose header or data comes next; the end header after the last
    size_t header_done_ = 0; // bytes of its header already given
    uint64_t data_done_ = 0; // bytes of its data already given
};
