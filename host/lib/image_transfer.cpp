#include "image_transfer.h"

#include <vector>

#include "image_compare.h"
#include "sha256.h"

namespace {

pelko_status changed_in_use(const prepared_image& image, std::string* detail) {
    *detail = image.name + " changed while in use: it no longer has SHA-256 " + image.sha256;
    return PELKO_ERROR_FILE;
}

} // namespace

pelko_status send_prepared_image(board_link* link, const prepared_image& image, const chunk_gate& gate,
                                 const stream_progress& progress, std::string* detail) {
    sha256_digest sent;
    uint64_t offset = 0;
    auto source = [&](uint8_t* buffer, size_t length) {
        pelko_status status = gate(detail);
        if (status == PELKO_OK) status = read_prepared_image(image, offset, buffer, length, detail);
        if (status != PELKO_OK) return status;
        sent.update(buffer, length);
        offset += length;
        return PELKO_OK;
    };
    pelko_status status = upload_image(link, image.size, source, progress, detail);
    if (status != PELKO_OK) return status;
    return sent.finish_hex() == image.sha256 ? PELKO_OK : changed_in_use(image, detail);
}

pelko_status verify_prepared_image(board_link* link, const prepared_image& image, const chunk_gate& gate,
                                   const stream_progress& progress, std::string* detail) {
    // An empty image has nothing to read back; a read length of 0 would ask for the whole image.
    if (image.size == 0) return PELKO_OK;
    sha256_digest received;
    image_comparison comparison = start_comparison(image.size);
    std::vector<uint8_t> expected;
    auto compare = [&](const uint8_t* bytes, size_t length) {
        received.update(bytes, length);
        expected.resize(length);
        pelko_status status = gate(detail);
        if (status == PELKO_OK)
            status = read_prepared_image(image, comparison.compared, expected.data(), length, detail);
        if (status == PELKO_OK) compare_chunk(&comparison, bytes, expected.data(), length);
        return status;
    };
    download_outcome outcome;
    pelko_status status = download_image(link, image.size, compare, progress, &outcome, detail);
    // The stream calls itself a download; to the user this one is the read-back.
    if (status != PELKO_OK && detail->starts_with("download ")) detail->replace(0, 8, "read-back");
    if (status == PELKO_OK) status = comparison_status(comparison, detail);
    if (status != PELKO_OK) return status;
    return received.finish_hex() == image.sha256 ? PELKO_OK : changed_in_use(image, detail);
}
