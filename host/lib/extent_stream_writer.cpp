/*
 * Produces the extent stream in pieces of whatever size the caller asks for. Each fill resumes
 * from three counters (extent, header bytes given, data bytes given), so a header or an extent's
 * data may be split across calls.
 */
#include "extent_stream_writer.h"

#include <algorithm>
#include <cstring>

#include "little_endian.h"
#include "pelko_protocol.h"

uint64_t extent_stream_size(const image_map& map, bool named) {
    // Two extents of 4096 bytes give three headers plus 8192 data bytes, or the three headers
    // alone when named.
    return (map.extents.size() + 1) * sizeof(orlix_extent_header) + (named ? 0 : mapped_bytes(map));
}

pelko_status extent_stream_writer::fill(uint8_t* buffer, size_t length) {
    while (length > 0) {
        bool end = extent_ == map_.extents.size();
        image_extent extent = end ? image_extent{0, 0} : map_.extents[extent_];
        if (header_done_ < sizeof(orlix_extent_header)) {
            const uint32_t flags = named_ && !end ? PELKO_EXTENT_NAMED : 0;
            // Rebuilt on each pass from the same extent, so a header cut after 10 bytes continues
            // at its byte 10 in the next call.
            orlix_extent_header header{to_little_endian(PELKO_EXTENT_MAGIC), to_little_endian(flags),
                                       to_little_endian(extent.offset), to_little_endian(extent.length)};
            size_t take = std::min(length, sizeof header - header_done_);
            memcpy(buffer, reinterpret_cast<const uint8_t*>(&header) + header_done_, take);
            header_done_ += take;
            buffer += take;
            length -= take;
            continue;
        }
        if (end) return PELKO_ERROR_USAGE; // asked for bytes past the end header
        if (named_) {
            ++extent_;
            header_done_ = 0;
            continue;
        }
        size_t take = size_t(std::min<uint64_t>(length, extent.length - data_done_));
        pelko_status status = read_(extent.offset + data_done_, buffer, take);
        if (status != PELKO_OK) return status;
        data_done_ += take;
        buffer += take;
        length -= take;
        if (data_done_ == extent.length) {
            ++extent_;
            header_done_ = 0;
            data_done_ = 0;
        }
    }
    return PELKO_OK;
}
