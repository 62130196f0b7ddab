// The digest a board computes over the ranges a host names (ORLIX_NAME_RANGES), worked out on the host
// from the image's bytes as they go by: each range's offset and length (8 bytes little-endian each)
// ahead of its bytes; whole, or one digest per block. A named_range_digest owns its running SHA-256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sha256.h"

class named_range_digest {
  public:
    // Starts the next range (a block of one, in the block form); its bytes follow through update.
    void begin_range(uint64_t offset, uint64_t length);
    void update(const uint8_t* bytes, size_t length) { digest_.update(bytes, length); }
    // The digest of everything since the start (or the last finish), as 64 lowercase hex digits.
    std::string finish_hex() { return digest_.finish_hex(); }

  private:
    sha256_digest digest_;
};
