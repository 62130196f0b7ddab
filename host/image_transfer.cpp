/*
 * Moves a prepared image to the board, or reads the board's image back and compares it with the
 * prepared one, piece by piece through callbacks given to upload_image and download_image. Both
 * directions hash the bytes that pass and finish by checking the sum against the SHA-256 recorded
 * for the image. A file altered after it was prepared is therefore reported even when the transfer
 * itself succeeded.
 */
#include "image_transfer.h"

#include <cstring>
#include <vector>

#include "sha256.h"

namespace {

// Returns PELKO_ERROR_FILE, not PELKO_ERROR_VERIFY, because the file is at fault and not what the
// board holds.
pelko_status changed_in_use(const prepared_image& image, std::string* detail) {
    *detail = image.name + " changed while in use: it no longer has SHA-256 " + image.sha256;
    return PELKO_ERROR_FILE;
}

} // namespace

pelko_status send_prepared_image(board_link* link, const prepared_image& image,
                                 const stream_progress& progress, std::string* detail) {
    sha256_digest sent;
    uint64_t offset = 0;
    // offset moves on by what was handed over, so pieces must be asked for in order and without
    // repeats.
    auto source = [&](uint8_t* buffer, size_t length) {
        pelko_status status = read_prepared_image(image, offset, buffer, length, detail);
        if (status != PELKO_OK) return status;
        sent.update(buffer, length);
        offset += length;
        return PELKO_OK;
    };
    pelko_status status = upload_image(link, image.size, source, progress, detail);
    if (status != PELKO_OK) return status;
    return sent.finish_hex() == image.sha256 ? PELKO_OK : changed_in_use(image, detail);
}

pelko_status verify_prepared_image(board_link* link, const prepared_image& image,
                                   const stream_progress& progress, std::string* detail) {
    // An empty image has nothing to read back; a read length of 0 would ask for the whole image.
    if (image.size == 0) return PELKO_OK;
    sha256_digest received;
    uint64_t compared = 0, first_difference = UINT64_MAX;
    pelko_status file_status = PELKO_OK;
    std::vector<uint8_t> expected;
    // Every byte the board sends is taken even after a difference, so its download runs to its end.
    auto compare = [&](const uint8_t* bytes, size_t length) {
        received.update(bytes, length);
        // A failed read sticks: later pieces are still hashed and counted but no longer compared,
        // and the failure is returned after the download.
        if (file_status == PELKO_OK) {
            expected.resize(length);
            file_status = read_prepared_image(image, compared, expected.data(), length, detail);
        }
        // memcmp spares equal pieces the byte scan. With 8192 bytes compared before, a mismatch at
        // i = 5 gives byte 8197.
        if (file_status == PELKO_OK && first_difference == UINT64_MAX &&
            memcmp(bytes, expected.data(), length) != 0)
            for (size_t i = 0; i < length && first_difference == UINT64_MAX; ++i)
                if (bytes[i] != expected[i]) first_difference = compared + i;
        compared += length;
    };
    download_outcome outcome;
    pelko_status status = download_image(link, image.size, compare, progress, &outcome, detail);
    if (status != PELKO_OK) return status;
    if (file_status != PELKO_OK) return file_status;
    if (outcome.bytes < image.size) {
        *detail = "the board's image ends after " + std::to_string(outcome.bytes) + " of " +
                  std::to_string(image.size) + " bytes";
        return PELKO_ERROR_VERIFY;
    }
    if (first_difference != UINT64_MAX) {
        *detail = "first difference at byte " + std::to_string(first_difference);
        return PELKO_ERROR_VERIFY;
    }
    // Here board and file agree with each other, so a wrong sum means the file no longer holds
    // what was prepared.
    return received.finish_hex() == image.sha256 ? PELKO_OK : changed_in_use(image, detail);
}
