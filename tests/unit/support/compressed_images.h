// Compressed images for tests, made with the compression libraries themselves (as their command-line
// tools would make them), so no sample file is needed.
#pragma once

#include <cstdint>
#include <vector>

#include "image_source.h"

// `bytes` compressed in `format` (raw: unchanged). zstd frames carry their checksum.
std::vector<uint8_t> compress_image(image_format format, const std::vector<uint8_t>& bytes);

// Bytes that compress to about half their size, the same for the same seed.
std::vector<uint8_t> test_image(size_t size, uint32_t seed);
