#include "image_transfer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "extent_stream_writer.h"
#include "image_compare.h"
#include "pelko_protocol.h"

pelko_status send_prepared_image(board_link* link, const prepared_image& image, const chunk_gate& gate,
                                 const stream_progress& progress, std::string* detail) {
    uint64_t offset = 0;
    auto source = [&](uint8_t* buffer, size_t length) {
        pelko_status status = gate(detail);
        if (status == PELKO_OK) status = read_prepared_image(image, offset, buffer, length, detail);
        if (status != PELKO_OK) return status;
        offset += length;
        return PELKO_OK;
    };
    pelko_status status = upload_image(link, image.size, source, progress, detail);
    if (status != PELKO_OK) return status;
    return check_image_unchanged(image, detail);
}

namespace {

// Turns the stream bytes a board took into the extents' data bytes among them; stream positions
// only grow, so it walks the extents once.
struct extent_progress {
    const image_map& map;
    size_t extent = 0;
    uint64_t stream_before = 0; // stream bytes before the current extent's header
    uint64_t data_before = 0;   // data bytes of the extents before it

    uint64_t data_bytes(uint64_t stream_bytes) {
        for (; extent < map.extents.size(); ++extent) {
            uint64_t stream_end = stream_before + sizeof(orlix_extent_header) + map.extents[extent].length;
            if (stream_bytes < stream_end) break;
            stream_before = stream_end;
            data_before += map.extents[extent].length;
        }
        if (extent == map.extents.size()) return data_before;
        uint64_t into = stream_bytes - stream_before;
        return data_before + (into > sizeof(orlix_extent_header) ? into - sizeof(orlix_extent_header) : 0);
    }
};

} // namespace

pelko_status send_prepared_extents(board_link* link, const prepared_image& image, const chunk_gate& gate,
                                   const stream_progress& progress, upload_outcome_report* opened,
                                   std::string* detail) {
    auto read = [&](uint64_t offset, uint8_t* buffer, size_t length) {
        return read_prepared_image(image, offset, buffer, length, detail);
    };
    extent_stream_writer writer(image.map, read);
    auto source = [&](uint8_t* buffer, size_t length) {
        pelko_status status = gate(detail);
        return status == PELKO_OK ? writer.fill(buffer, length) : status;
    };
    extent_progress counted{image.map};
    auto took = [&](uint64_t done) { progress(counted.data_bytes(done)); };
    pelko_status status =
        upload_extent_stream(link, extent_stream_size(image.map), source, took, opened, detail);
    if (status != PELKO_OK) return status;
    return check_image_unchanged(image, detail);
}

// Takes the board's bytes for the expected ones outside the map's extents, for the `length` bytes
// from `at`: those are not judged. `next` is the first extent that may reach past `at`.
static void accept_unmapped(const image_map& map, uint64_t at, const uint8_t* board, uint8_t* expected,
                            size_t length, size_t* next) {
    const uint64_t end = at + length;
    for (uint64_t from = at; from < end;) {
        while (*next < map.extents.size() && map.extents[*next].offset + map.extents[*next].length <= from)
            ++*next;
        const bool inside = *next < map.extents.size() && map.extents[*next].offset <= from;
        const uint64_t until = *next == map.extents.size() ? end
                               : inside ? std::min(end, map.extents[*next].offset + map.extents[*next].length)
                                        : std::min(end, map.extents[*next].offset);
        if (!inside) memcpy(expected + (from - at), board + (from - at), size_t(until - from));
        from = until;
    }
}

pelko_status verify_prepared_image(board_link* link, const prepared_image& image, const chunk_gate& gate,
                                   const stream_progress& progress, std::string* detail, bool mapped_only) {
    // An empty image has nothing to read back; a read length of 0 would ask for the whole image.
    if (image.size == 0) return PELKO_OK;
    image_comparison comparison = start_comparison(image.size);
    std::vector<uint8_t> expected;
    size_t next_extent = 0;
    auto compare = [&](const uint8_t* bytes, size_t length) {
        expected.resize(length);
        pelko_status status = gate(detail);
        if (status == PELKO_OK)
            status = read_prepared_image(image, comparison.compared, expected.data(), length, detail);
        if (status == PELKO_OK && mapped_only)
            accept_unmapped(image.map, comparison.compared, bytes, expected.data(), length, &next_extent);
        if (status == PELKO_OK) compare_chunk(&comparison, bytes, expected.data(), length);
        return status;
    };
    download_outcome outcome;
    pelko_status status = download_image(link, image.size, compare, progress, &outcome, detail);
    // The stream calls itself a download; to the user this one is the read-back.
    if (status != PELKO_OK && detail->starts_with("download ")) detail->replace(0, 8, "read-back");
    if (status == PELKO_OK) status = comparison_status(comparison, detail);
    if (status != PELKO_OK) return status;
    return check_image_unchanged(image, detail);
}
