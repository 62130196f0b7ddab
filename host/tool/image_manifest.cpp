/*
 * Turns a JSON manifest into rules and prepared images, and picks the rule for a board.
 * load_image_manifest reads the file and hands its text to parse_image_manifest, which fills
 * manifest->rules; prepare_manifest_images then fills manifest->images and notes in the rules the
 * index of their image. choose_manifest_rule returns a pointer into rules, so the rules must stay
 * unchanged while it is in use. Parsing ends at the first fault and can leave the rules before it
 * in place.
 */
#include "image_manifest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "board_requirements.h"
#include "sha256.h"

namespace {

using json = nlohmann::json;

pelko_status invalid(std::string* detail, const std::string& path, const std::string& reason) {
    *detail = "manifest " + path + ": " + reason;
    return PELKO_ERROR_USAGE;
}

// A product id as a number (10002) or a text ("0x2712").
bool take_product(const json& value, uint16_t* product) {
    uint64_t number = 0;
    if (value.is_number_unsigned())
        number = value.get<uint64_t>();
    else if (!value.is_string() || !parse_unsigned(value.get<std::string>(), &number))
        return false;
    // The range is checked before the cast, which would otherwise wrap: 0x12712 would become
    // 0x2712, another product.
    if (number == 0 || number > 0xFFFF) return false;
    *product = uint16_t(number);
    return true;
}

// One entry of "images"; the reason it is not a rule, empty when it is one.
std::string take_rule(const json& entry, const std::string& folder, manifest_rule* rule) {
    if (!entry.is_object()) return "is not an object";
    // A misspelt "min_flash" is refused here; ignored, it would leave the rule at 0, which fits
    // any flash size.
    for (const auto& [key, value] : entry.items())
        if (key != "product" && key != "min_flash" && key != "image" && key != "sha256")
            return "has an unknown key \"" + key + "\"";
    // contains comes first because a const json must not be indexed with a key it lacks.
    if (!entry.contains("product") || !take_product(entry["product"], &rule->product))
        return "needs \"product\": a USB product id, e.g. \"0x2712\"";
    // manifest_rule gives this field no initial value, so a rule without the key needs the 0 set
    // here.
    rule->min_flash = 0;
    if (entry.contains("min_flash")) {
        if (!entry["min_flash"].is_number_unsigned())
            return "has a \"min_flash\" that is not a number of bytes";
        rule->min_flash = entry["min_flash"].get<uint64_t>();
    }
    if (!entry.contains("image") || !entry["image"].is_string() || entry["image"].get<std::string>().empty())
        return "needs \"image\": the image's path";
    std::string image = entry["image"].get<std::string>();
    // With folder "boards", "a.img" becomes "boards/a.img"; an absolute path or an empty folder
    // leaves the image's path as it is.
    rule->image = image[0] == '/' || folder.empty() ? image : folder + "/" + image;
    rule->sha256.clear();
    if (entry.contains("sha256")) {
        if (!entry["sha256"].is_string() || !is_sha256_hex(entry["sha256"].get<std::string>()))
            return "has a \"sha256\" that is not 64 hex digits";
        rule->sha256 = entry["sha256"].get<std::string>();
    }
    return "";
}

// Where and why text is not JSON: "not valid JSON at line 3: ..." (the parser's own words).
std::string json_error(const std::string& text) {
    // The caller's parse ran with exceptions off and kept no reason, so the text is parsed again
    // to have the error thrown.
    try {
        json parsed = json::parse(text);
        (void)parsed;
    } catch (const json::parse_error& error) {
        size_t end = std::min<size_t>(error.byte, text.size());
        size_t line = 1 + size_t(std::count(text.begin(), text.begin() + std::ptrdiff_t(end), '\n'));
        std::string why = error.what();
        size_t colon = why.rfind(": ");
        return "not valid JSON at line " + std::to_string(line) + ": " +
               (colon == std::string::npos ? why : why.substr(colon + 2));
    }
    return "not valid JSON";
}

} // namespace

pelko_status parse_image_manifest(const std::string& text, const std::string& folder,
                                  image_manifest* manifest, std::string* detail) {
    manifest->rules.clear();
    // Messages name manifest->path, which is only read here, so the caller sets it first, as
    // load_image_manifest does.
    const std::string& path = manifest->path;
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) return invalid(detail, path, json_error(text));
    if (!document.is_object()) return invalid(detail, path, "not a JSON object");
    for (const auto& [key, value] : document.items())
        if (key != "schema" && key != "images") return invalid(detail, path, "unknown key \"" + key + "\"");
    if (!document.contains("schema") || !document["schema"].is_number_integer())
        return invalid(detail, path, "no \"schema\" number");
    if (document["schema"].get<int64_t>() != IMAGE_MANIFEST_SCHEMA)
        return invalid(detail, path,
                       "schema " + document["schema"].dump() + ", this pelkodfu reads schema " +
                           std::to_string(IMAGE_MANIFEST_SCHEMA));
    if (!document.contains("images") || !document["images"].is_array() || document["images"].empty())
        return invalid(detail, path, "no \"images\": a list of at least one {\"product\", \"image\"}");
    for (const json& entry : document["images"]) {
        manifest_rule rule;
        std::string reason = take_rule(entry, folder, &rule);
        // Every accepted entry is pushed, so the number of rules so far is also this entry's index
        // in "images".
        std::string which = "images[" + std::to_string(manifest->rules.size()) + "] ";
        if (!reason.empty()) return invalid(detail, path, which + reason);
        // A product may have several rules as long as their min_flash differs; with equal ones
        // choose_manifest_rule would have no ground to prefer either.
        for (const manifest_rule& other : manifest->rules)
            if (other.product == rule.product && other.min_flash == rule.min_flash)
                return invalid(
                    detail, path,
                    which + "repeats product " + product_id_text(rule.product) +
                        (rule.min_flash ? " with min_flash " + std::to_string(rule.min_flash) : ""));
        manifest->rules.push_back(rule);
    }
    return PELKO_OK;
}

pelko_status load_image_manifest(const std::string& path, image_manifest* manifest, std::string* detail) {
    manifest->path = path;
    // Cleared so that the message below cannot show an error left by an earlier call.
    errno = 0;
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    // An empty file passes this test, since only the text stream fails on it, and is then refused
    // by the parser as invalid JSON.
    if (!file || file.bad()) {
        *detail = "reading the manifest " + path + ": " + (errno ? strerror(errno) : "it could not be read");
        return PELKO_ERROR_FILE;
    }
    size_t slash = path.rfind('/');
    // For "/m.json" the slash is at 0 and the folder stays "/"; an empty folder would make the
    // images relative to the working folder instead.
    return parse_image_manifest(
        text.str(), slash == std::string::npos ? "" : path.substr(0, slash + (slash == 0)), manifest, detail);
}

pelko_status prepare_manifest_images(image_manifest* manifest, std::string* detail) {
    // Runs parallel to manifest->images, so images must be empty at the start for the indexes to
    // match. The pointers hold because the loop does not resize rules.
    std::vector<const manifest_rule*> prepared_for; // the rule each image was prepared for
    for (manifest_rule& rule : manifest->rules) {
        // Rules share an image only when path and digest text are both equal: for rules A, B, A
        // the indexes become 0, 1, 0, while A with and without a digest is prepared twice.
        size_t found = 0;
        while (found < prepared_for.size() &&
               (prepared_for[found]->image != rule.image || prepared_for[found]->sha256 != rule.sha256))
            ++found;
        rule.prepared = found;
        if (found < prepared_for.size()) continue;
        prepared_image image{};
        // Zero is a real descriptor, standard input, so -1 marks that no file is open yet.
        image.fd = -1;
        // As a plain write of the image would: with the block map beside it, if it has one.
        pelko_status status =
            prepare_image(rule.image, rule.sha256, &image, detail, {.request = map_request::automatic});
        // Images prepared before the failure stay in manifest->images, for release_manifest_images
        // to release.
        if (status != PELKO_OK) return status;
        manifest->images.push_back(image);
        prepared_for.push_back(&rule);
    }
    return PELKO_OK;
}

void release_manifest_images(image_manifest* manifest) {
    for (prepared_image& image : manifest->images)
        release_prepared_image(&image);
    // Emptying the list makes a second call harmless, but the rules' prepared indexes point at
    // nothing from here on.
    manifest->images.clear();
}

const manifest_rule* choose_manifest_rule(const image_manifest& manifest, uint16_t product,
                                          const flash_size& flash) {
    const manifest_rule* chosen = nullptr;
    for (const manifest_rule& rule : manifest.rules) {
        // With rules for 0, 8 and 32 GB, a 16 GB board gets the 8 GB rule and one of unknown size
        // the rule for 0, whatever their order in the file.
        bool fits = rule.min_flash == 0 || (flash.known && flash.bytes >= rule.min_flash);
        if (rule.product == product && fits && (!chosen || rule.min_flash > chosen->min_flash))
            chosen = &rule;
    }
    return chosen;
}

bool manifest_needs_flash_size(const image_manifest& manifest) {
    for (const manifest_rule& rule : manifest.rules)
        if (rule.min_flash > 0) return true;
    return false;
}
