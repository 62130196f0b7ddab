/*
 * Builds, sums, checks and thins a list of the byte ranges of an image that hold data.
 * append_extent grows the list at its tail, and limit_extents trades extra bytes for fewer
 * entries. Its unsigned gap arithmetic needs the order and bounds that check_image_map tests.
 */
#include "image_map.h"

#include <algorithm>

uint64_t mapped_bytes(const image_map& map) {
    uint64_t total = 0;
    for (const image_extent& extent : map.extents)
        total += extent.length;
    return total;
}

void append_extent(image_map* map, uint64_t offset, uint64_t length) {
    if (length == 0) return;
    if (!map->extents.empty() && map->extents.back().offset + map->extents.back().length == offset)
        map->extents.back().length += length;
    else
        map->extents.push_back({offset, length});
}

bool check_image_map(const image_map& map, std::string* reason) {
    uint64_t end = 0;
    for (size_t i = 0; i < map.extents.size(); ++i) {
        const image_extent& extent = map.extents[i];
        const std::string name = "extent " + std::to_string(i + 1) + " at " + std::to_string(extent.offset);
        if (extent.length == 0) {
            *reason = name + " is empty";
        } else if (extent.offset < end) {
            *reason = name + " starts before the end of the one before, " + std::to_string(end);
        } else if (extent.offset > map.image_size || extent.length > map.image_size - extent.offset) {
            *reason = name + " of " + std::to_string(extent.length) + " bytes ends past the image's " +
                      std::to_string(map.image_size) + " bytes";
        } else {
            // This sum cannot wrap: the branches above have shown that the length fits into what
            // the image has left after the offset.
            end = extent.offset + extent.length;
            continue;
        }
        return false;
    }
    return true;
}

void limit_extents(image_map* map, size_t most) {
    std::vector<image_extent>& extents = map->extents;
    // One extent has to stay, so `joins` is at most the number of gaps. The early return keeps it
    // above 0, which the index `joins - 1` needs.
    most = std::max<size_t>(most, 1);
    if (extents.size() <= most) return;
    // The gap to join last: the (size - most)-th smallest; smaller gaps all go, equal ones while needed.
    std::vector<uint64_t> gaps;
    for (size_t i = 1; i < extents.size(); ++i)
        gaps.push_back(extents[i].offset - (extents[i - 1].offset + extents[i - 1].length));
    // With gaps 4, 1, 4, 9 and `most` 3, two joins are due: the threshold is 4, one gap is
    // smaller, so equal_joins is 1 and the first 4 is closed but not the second.
    const size_t joins = extents.size() - most;
    std::nth_element(gaps.begin(), gaps.begin() + (joins - 1), gaps.end());
    const uint64_t threshold = gaps[joins - 1];
    size_t equal_joins =
        joins - std::count_if(gaps.begin(), gaps.end(), [&](uint64_t g) { return g < threshold; });
    std::vector<image_extent> joined = {extents.front()};
    for (size_t i = 1; i < extents.size(); ++i) {
        image_extent& last = joined.back();
        const uint64_t gap = extents[i].offset - (last.offset + last.length);
        const bool join = gap < threshold || (gap == threshold && equal_joins > 0);
        if (!join) {
            joined.push_back(extents[i]);
            continue;
        }
        if (gap == threshold) --equal_joins;
        last.length = extents[i].offset + extents[i].length - last.offset;
    }
    extents = std::move(joined);
}
