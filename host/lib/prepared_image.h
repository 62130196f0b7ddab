// A firmware image made ready for any number of boards before the first one is touched: read,
// decompressed and hashed once, its length and SHA-256 known, and the bytes re-readable at any offset
// (the file itself when it is a plain uncompressed regular file, else an unlinked temporary copy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "host_status.h"
#include "image_source.h"

struct prepared_image {
    std::string name{}; // as given; "standard input" for "-"
    image_format format = image_format::raw;
    int fd = -1;          // read with pread only, so boards served in parallel can share it
    bool spooled = false; // fd is the temporary copy
    uint64_t size = 0;
    std::string sha256{}; // 64 lowercase hex digits
    // The file's change and modification times before it was read: the file itself can change
    // under the tool, the temporary copy cannot.
    timespec changed{}, modified{};
};

// Reads the image at path ("-": standard input) to its end. Compressed images and standard input
// are copied, decompressed, into a temporary file in $TMPDIR (/tmp without it). An empty image (also
// a compressed one that decodes to nothing), a corrupt or truncated one, or one whose SHA-256 is not
// expected_sha256 (when that is not empty; either case): PELKO_ERROR_BAD_IMAGE with the reason in
// *detail. A file that cannot be opened, read or spooled: PELKO_ERROR_FILE.
pelko_status prepare_image(const std::string& path, const std::string& expected_sha256, prepared_image* image,
                           std::string* detail);
void release_prepared_image(prepared_image* image);

// Exactly length bytes from offset. An image that ends early or cannot be read changed or broke
// after it was prepared: PELKO_ERROR_FILE.
pelko_status read_prepared_image(const prepared_image& image, uint64_t offset, uint8_t* buffer, size_t length,
                                 std::string* detail);

// PELKO_OK while the file itself still has the size and times it had before it was prepared (the
// bytes read from it since are then the bytes hashed), else PELKO_ERROR_FILE: it changed in use.
pelko_status check_image_unchanged(const prepared_image& image, std::string* detail);
