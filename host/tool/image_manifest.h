// A manifest of the images a run writes, so that one station serves a mixed batch: per product id
// (and, where it matters, per least flash size) the image a board gets and its optional SHA-256. A
// JSON file, read with nlohmann-json; image paths relative to the manifest's folder. Each image is
// prepared once, before any board is touched, and shared by the boards that get it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board_info.h"
#include "host_status.h"
#include "prepared_image.h"

inline constexpr int IMAGE_MANIFEST_SCHEMA = 1;

struct manifest_rule {
    uint16_t product;
    uint64_t min_flash;  // 0: any flash size, also an unknown one
    std::string image;   // the path, made relative to the working folder
    std::string sha256;  // empty when not given
    size_t prepared = 0; // index into image_manifest::images once prepared
};

struct image_manifest {
    std::string path;
    std::vector<manifest_rule> rules;   // in the file's order
    std::vector<prepared_image> images; // one per distinct image and digest, after prepare
};

// Parses a manifest's text; folder is where its image paths are relative to. A manifest that is not
// JSON, has another schema, an unknown key, a field of the wrong kind, no rule, or two rules for the
// same product and flash size: PELKO_ERROR_USAGE with the reason in *detail.
pelko_status parse_image_manifest(const std::string& text, const std::string& folder,
                                  image_manifest* manifest, std::string* detail);
// Reads and parses the manifest file at path (PELKO_ERROR_FILE when it cannot be read).
pelko_status load_image_manifest(const std::string& path, image_manifest* manifest, std::string* detail);
// Prepares every image the rules name, each distinct one once (prepare_image's failures).
pelko_status prepare_manifest_images(image_manifest* manifest, std::string* detail);
void release_manifest_images(image_manifest* manifest);

// The rule for a board: of the rules for its product whose min_flash its flash holds, the one with the
// largest min_flash (a board with no known flash size takes only a rule without one). nullptr: none.
const manifest_rule* choose_manifest_rule(const image_manifest& manifest, uint16_t product,
                                          const flash_size& flash);
// Whether any rule asks for a flash size (the board must then be asked for it).
bool manifest_needs_flash_size(const image_manifest& manifest);
