// Firmware images as the user gives them: a path or "-" for standard input, raw or compressed (gzip,
// xz, zstd, bzip2, told apart by their magic bytes, never by the name). An image_source owns its
// file descriptor and its decoder, and hands out the image's bytes, decompressed, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host_status.h"

enum class image_format { raw, gzip, xz, zstd, bzip2 };

// "raw", "gzip", "xz", "zstd", "bzip2".
const char* image_format_name(image_format format);

// The format whose magic bytes start `head`; raw when none does (an empty image too).
image_format detect_image_format(const uint8_t* head, size_t length);

// How one format turns the file's bytes into the image's.
class image_decoder {
  public:
    virtual ~image_decoder() = default;
    // Up to `length` image bytes into buffer; *got 0 only at the image's end. A compressed image
    // that is corrupt or ends early: PELKO_ERROR_BAD_IMAGE with the reason in *detail (a file that
    // cannot be read: PELKO_ERROR_FILE).
    virtual pelko_status read(uint8_t* buffer, size_t length, size_t* got, std::string* detail) = 0;
};

struct image_source {
    std::string name; // as given; "standard input" for "-"
    int fd;           // closed by close_image_source unless it is standard input
    bool regular_file;
    image_format format;
    std::unique_ptr<image_decoder> decoder;
};

// Opens path ("-": standard input, which must not be a terminal) and recognises its format from its
// first bytes.
pelko_status open_image_source(const std::string& path, image_source* source, std::string* detail);
// Fills buffer with image bytes until it is full or the image ends: *got < length only at the end.
pelko_status read_image_source(image_source* source, uint8_t* buffer, size_t length, size_t* got,
                               std::string* detail);
void close_image_source(image_source* source);
