// A firmware image made ready for any number of boards: opened and given its cheap checks first (so
// that boards can be looked for at once), then read, decompressed and hashed once, its length and
// SHA-256 known, and the bytes re-readable at any offset (the file itself when it is a plain
// uncompressed regular file, else an unlinked temporary copy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bmap_file.h"
#include "host_status.h"
#include "image_map.h"
#include "image_source.h"
#include "platform.h"

// Where the map of the bytes to write comes from.
enum class image_map_origin {
    none,           // every byte of the image is written
    bmap,           // a block-map file
    android_sparse, // the chunks of an Android sparse image
    holes,          // the data regions of a sparse regular file
};

// Which map the user asks for. automatic: a block-map file beside the image (bmap_paths_for), else
// none; an Android sparse image is always expanded, and maps itself unless the choice is none.
enum class map_request { none, automatic, bmap_file, holes };
struct map_choice {
    map_request request = map_request::none;
    std::string bmap_path = {}; // bmap_file: the block-map file
};

struct image_feed; // the reading still going on of an image fed while boards take it (image_feed.h)

struct prepared_image {
    std::string name{};                      // as given; "standard input" for "-"
    image_format format = image_format::raw; // its compression
    bool android_sparse = false;             // the input is an Android sparse image, expanded here
    int fd = -1;          // read with pread only, so boards served in parallel can share it
    bool spooled = false; // fd is the temporary copy
    uint64_t size = 0;
    std::string sha256{}; // 64 lowercase hex digits
    // The file's size and change and modification times before it was read: the file itself can
    // change under the tool, the temporary copy cannot.
    file_stamp stamp{};
    // The bytes a sparse upload writes: map.image_size is size, its extents at most
    // PELKO_EXTENT_COUNT_MAX. An Android sparse image's ranges outside its chunks read as zeros.
    image_map_origin map_origin = image_map_origin::none;
    std::string map_name = {}; // the block-map file read
    image_map map = {};
    std::string ranges_sha256 = {}; // of the map's extents named to a board (range_digest.h), whole
    // Set while the image is still being read (sha256 and ranges_sha256 are then empty: see
    // await_prepared_image); shared by the copies.
    std::shared_ptr<image_feed> feed = {};
};

// An image opened, its first bytes and its block map read, nothing else of it yet: what opening it
// checks costs little whatever the image's size.
struct pending_image {
    std::string path = {};
    std::string expected_sha256 = {};
    map_choice choice = {};
    image_source source = {};
    std::vector<uint8_t> head = {}; // the image's first bytes (all of them when it is short)
    bool android = false;           // an Android sparse image
    std::string bmap_path = {};     // "" for none
    bmap_file bmap = {};
};

// Asked once per chunk while an image is read: a status other than PELKO_OK (its detail in *detail)
// stops the reading with that status.
using preparation_gate = std::function<pelko_status(std::string* detail)>;

// Opens the image at path ("-": standard input) and makes the checks that read no more than its first
// bytes and its block map: it opens, it is not empty, the map parses and is for an image of the
// file's size (an uncompressed regular file), holes are asked only of such a file. The failures are
// prepare_image's.
pelko_status open_pending_image(const std::string& path, const std::string& expected_sha256,
                                const map_choice& choice, pending_image* pending, std::string* detail);
// Reads the rest of an opened image as prepare_image does; the pending image is used up.
pelko_status take_pending_image(pending_image* pending, prepared_image* image, std::string* detail,
                                const preparation_gate& gate = {});
// take_pending_image into the copy image->fd already opened (open_image_spool), image's name, format
// and spooled set.
pelko_status read_pending_image(pending_image* pending, prepared_image* image, std::string* detail,
                                const preparation_gate& gate);
// An unlinked temporary file in $TMPDIR for the image's copy.
pelko_status open_image_spool(int* fd, std::string* detail);
// The map the board is sent: the block map's ranges fitted to the board's limit on extents.
pelko_status fit_image_map(prepared_image* image, std::string* detail);
void release_pending_image(pending_image* pending);

// Reads the image at path ("-": standard input) to its end. Compressed images and standard input
// are copied, decompressed, into a temporary file in $TMPDIR (/tmp without it); so is an Android
// sparse image, expanded. An empty image (also a compressed one that decodes to nothing), a corrupt
// or truncated one, one whose SHA-256 is not expected_sha256 (when that is not empty; either case),
// or one whose block map does not fit it or whose ranges' checksums differ: PELKO_ERROR_BAD_IMAGE
// with the reason in *detail. A file that cannot be opened, read or spooled: PELKO_ERROR_FILE. Holes
// asked of an image that is no raw regular file: PELKO_ERROR_USAGE.
pelko_status prepare_image(const std::string& path, const std::string& expected_sha256, prepared_image* image,
                           std::string* detail, const map_choice& choice = {});
void release_prepared_image(prepared_image* image);

// What the input is, for records: "android_sparse", "bmap" (raw with a block map), "sparse_holes" (raw
// written by its data regions) or "raw".
const char* input_format_name(const prepared_image& image);
// Its compression: "none" or the compressed format's name.
const char* input_compression_name(const prepared_image& image);

// Exactly length bytes from offset. An image that ends early or cannot be read changed or broke
// after it was prepared: PELKO_ERROR_FILE.
pelko_status read_prepared_image(const prepared_image& image, uint64_t offset, uint8_t* buffer, size_t length,
                                 std::string* detail);

// PELKO_OK while the file itself still has the size and times it had before it was prepared (the
// bytes read from it since are then the bytes hashed), else PELKO_ERROR_FILE: it changed in use.
pelko_status check_image_unchanged(const prepared_image& image, std::string* detail);

// The SHA-256 of `ranges` of the image as a board hashes ranges named to it (range_digest.h): one over
// them all (the whole form), or with `each` one per range (a block of the block form), in order.
pelko_status hash_named_ranges(const prepared_image& image, const std::vector<image_extent>& ranges,
                               bool each, std::vector<std::string>* sha256, std::string* detail);
