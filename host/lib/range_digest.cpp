/*
 * Hashes each range's offset and length ahead of its bytes, so equal bytes at another offset give
 * another digest.
 */
#include "range_digest.h"

#include <cstring>

#include "little_endian.h"
#include "pelko_protocol.h"

void named_range_digest::begin_range(uint64_t offset, uint64_t length) {
    uint8_t prefix[PELKO_RANGE_PREFIX_BYTES];
    const uint64_t fields[2] = {to_little_endian(offset), to_little_endian(length)};
    memcpy(prefix, fields, sizeof prefix);
    digest_.update(prefix, sizeof prefix);
}
