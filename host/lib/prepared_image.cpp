#include "prepared_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "android_sparse.h"
#include "bmap_file.h"
#include "pelko_protocol.h"
#include "platform.h"
#include "sha256.h"
#include "sparse_holes.h"
#include "whole_write.h"

namespace {

constexpr size_t CHUNK_SIZE = 1024 * 1024;

pelko_status system_error(const std::string& what, std::string* detail) {
    *detail = what + ": " + strerror(errno);
    return PELKO_ERROR_FILE;
}

pelko_status open_spool(int* fd, std::string* detail) {
    std::string dir;
    *fd = platform_open_spool(&dir);
    return *fd >= 0 ? PELKO_OK : system_error("making a temporary copy of the image in " + dir, detail);
}

std::string lowercase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
    return text;
}

// The image's bytes read so far at offset, for a block map's range checks.
using image_observer = std::function<pelko_status(uint64_t offset, const uint8_t* bytes, size_t length)>;

// Reads the whole source (after the bytes already in `head`) into the image's digest and length,
// into spool_fd unless it is -1, and past observe.
pelko_status take_image(image_source* source, std::vector<uint8_t> head, int spool_fd,
                        const image_observer& observe, prepared_image* image, std::string* detail) {
    std::vector<uint8_t> chunk = std::move(head);
    sha256_digest digest;
    for (;;) {
        if (chunk.empty()) {
            chunk.resize(CHUNK_SIZE);
            size_t got = 0;
            pelko_status status = read_image_source(source, chunk.data(), chunk.size(), &got, detail);
            if (status != PELKO_OK) return status;
            if (got == 0) break;
            chunk.resize(got);
        }
        digest.update(chunk.data(), chunk.size());
        if (observe) {
            pelko_status status = observe(image->size, chunk.data(), chunk.size());
            if (status != PELKO_OK) return status;
        }
        image->size += chunk.size();
        if (spool_fd >= 0 && write_whole(spool_fd, chunk.data(), chunk.size()) != PELKO_OK)
            return system_error("writing the temporary copy of the image", detail);
        chunk.clear();
    }
    image->sha256 = digest.finish_hex();
    return PELKO_OK;
}

// Hashes `length` zero bytes: the ranges of a sparse image that its chunks leave out.
void hash_zeros(sha256_digest* digest, uint64_t length) {
    static const std::vector<uint8_t> zeros(CHUNK_SIZE);
    for (; length > 0; length -= std::min<uint64_t>(length, zeros.size()))
        digest->update(zeros.data(), size_t(std::min<uint64_t>(length, zeros.size())));
}

// Expands an Android sparse image (its first bytes in `head`) into the spool, each chunk's data at
// its offset, the ranges between them left as holes that read as zeros. Its chunks become the map.
pelko_status take_android_sparse(image_source* source, std::vector<uint8_t> head, prepared_image* image,
                                 std::string* detail) {
    size_t head_used = 0;
    android_sparse_reader reader([&](uint8_t* buffer, size_t length, size_t* got, std::string* why) {
        *got = std::min(length, head.size() - head_used);
        memcpy(buffer, head.data() + head_used, *got);
        head_used += *got;
        size_t more = 0;
        pelko_status status =
            *got == length ? PELKO_OK : read_image_source(source, buffer + *got, length - *got, &more, why);
        *got += more;
        return status;
    });
    pelko_status status = reader.start(detail);
    if (status != PELKO_OK) return status;
    image->map = {.image_size = reader.image_size(), .extents = {}};
    sha256_digest digest;
    std::vector<uint8_t> chunk(CHUNK_SIZE);
    uint64_t end = 0; // the end of the extent before
    for (;;) {
        image_extent extent;
        bool more = false;
        status = reader.next_extent(&extent, &more, detail);
        if (status != PELKO_OK) return status;
        if (!more) break;
        hash_zeros(&digest, extent.offset - end);
        append_extent(&image->map, extent.offset, extent.length);
        for (uint64_t at = extent.offset;;) {
            size_t got = 0;
            status = reader.read(chunk.data(), chunk.size(), &got, detail);
            if (status != PELKO_OK) return status;
            if (got == 0) break;
            digest.update(chunk.data(), got);
            if (lseek(image->fd, off_t(at), SEEK_SET) < 0 ||
                write_whole(image->fd, chunk.data(), got) != PELKO_OK)
                return system_error("writing the temporary copy of the image", detail);
            at += got;
        }
        end = extent.offset + extent.length;
    }
    hash_zeros(&digest, reader.image_size() - end);
    if (ftruncate(image->fd, off_t(reader.image_size())) != 0)
        return system_error("writing the temporary copy of the image", detail);
    image->size = reader.image_size();
    image->sha256 = digest.finish_hex();
    image->map_origin = image_map_origin::android_sparse;
    return PELKO_OK;
}

// The block-map file the choice names or finds beside the image; "" for none.
std::string chosen_bmap_path(const std::string& path, const map_choice& choice) {
    if (choice.request == map_request::bmap_file) return choice.bmap_path;
    if (choice.request != map_request::automatic || path == "-") return {};
    for (const std::string& candidate : bmap_paths_for(path))
        if (access(candidate.c_str(), F_OK) == 0) return candidate;
    return {};
}

// The whole image through a block map: its size must be the map's and each range's checksum right.
pelko_status take_mapped_image(image_source* source, std::vector<uint8_t> head, const std::string& bmap_path,
                               prepared_image* image, std::string* detail) {
    bmap_file bmap;
    pelko_status status = read_bmap_file(bmap_path, &bmap, detail); // its detail names the file
    if (status != PELKO_OK) return status;
    bmap_range_check check(bmap);
    auto observe = [&](uint64_t offset, const uint8_t* bytes, size_t length) {
        return check.feed(offset, bytes, length, detail);
    };
    status = take_image(source, std::move(head), image->spooled ? image->fd : -1, observe, image, detail);
    if (status == PELKO_OK && image->size != bmap.image_size) {
        *detail = "the block map " + bmap_path + " is for an image of " + std::to_string(bmap.image_size) +
                  " bytes, " + image->name + " has " + std::to_string(image->size);
        return PELKO_ERROR_BAD_IMAGE;
    }
    if (status == PELKO_OK) status = check.finish(detail);
    if (status == PELKO_ERROR_BAD_IMAGE && detail->rfind(bmap_path, 0) != 0)
        *detail = image->name + " does not match its block map " + bmap_path + ": " + *detail;
    image->map = bmap_image_map(bmap);
    image->map_origin = image_map_origin::bmap;
    image->map_name = bmap_path;
    return status;
}

// Fits the map to the board's limit on extents and hashes the bytes a sparse upload sends.
pelko_status finish_map(prepared_image* image, std::string* detail) {
    std::string reason;
    if (!check_image_map(image->map, &reason)) {
        *detail = image->name + ": its map is not usable: " + reason;
        return PELKO_ERROR_BAD_IMAGE;
    }
    limit_extents(&image->map, PELKO_EXTENT_COUNT_MAX);
    sha256_digest digest;
    std::vector<uint8_t> chunk(CHUNK_SIZE);
    for (const image_extent& extent : image->map.extents) {
        for (uint64_t at = extent.offset; at < extent.offset + extent.length;) {
            size_t length = size_t(std::min<uint64_t>(chunk.size(), extent.offset + extent.length - at));
            pelko_status status = read_prepared_image(*image, at, chunk.data(), length, detail);
            if (status != PELKO_OK) return status;
            digest.update(chunk.data(), length);
            at += length;
        }
    }
    image->extents_sha256 = digest.finish_hex();
    return PELKO_OK;
}

// The image's first bytes (fewer only when it is shorter), to tell an Android sparse image.
pelko_status read_head(image_source* source, std::vector<uint8_t>* head, std::string* detail) {
    head->resize(CHUNK_SIZE);
    size_t got = 0;
    pelko_status status = read_image_source(source, head->data(), head->size(), &got, detail);
    head->resize(got);
    return status;
}

// Reads the image (its first bytes in `head`) with the map the choice asks for.
pelko_status take_with_map(image_source* source, std::vector<uint8_t> head, bool android,
                           const std::string& path, const map_choice& choice, prepared_image* image,
                           std::string* detail) {
    if (android) {
        pelko_status status = take_android_sparse(source, std::move(head), image, detail);
        if (choice.request == map_request::none) image->map_origin = image_map_origin::none;
        return status;
    }
    std::string bmap_path = chosen_bmap_path(path, choice);
    if (!bmap_path.empty()) return take_mapped_image(source, std::move(head), bmap_path, image, detail);
    pelko_status status =
        take_image(source, std::move(head), image->spooled ? image->fd : -1, {}, image, detail);
    if (status != PELKO_OK || choice.request != map_request::holes) return status;
    image->map_origin = image_map_origin::holes;
    return find_data_regions(image->fd, &image->map, detail);
}

} // namespace

pelko_status prepare_image(const std::string& path, const std::string& expected_sha256, prepared_image* image,
                           std::string* detail, const map_choice& choice) {
    *image = {.name = path == "-" ? "standard input" : path};
    image_source source;
    pelko_status status = open_image_source(path, &source, detail);
    if (status != PELKO_OK) return status;
    image->format = source.format;
    std::vector<uint8_t> head;
    status = read_head(&source, &head, detail);
    bool android = status == PELKO_OK && is_android_sparse(head.data(), head.size());
    image->spooled = source.format != image_format::raw || !source.regular_file || android;
    if (status == PELKO_OK && choice.request == map_request::holes && image->spooled) {
        *detail = "--sparse-holes needs an uncompressed regular file, not " + image->name;
        status = PELKO_ERROR_USAGE;
    }
    if (status == PELKO_OK && image->spooled) {
        status = open_spool(&image->fd, detail);
    } else if (status == PELKO_OK) {
        image->fd = source.fd; // the file itself: the source gives up its descriptor
        source.fd = -1;
    }
    if (status == PELKO_OK && !image->spooled && !platform_file_stamp(image->fd, &image->stamp))
        status = system_error("reading " + image->name, detail);
    if (status == PELKO_OK)
        status = take_with_map(&source, std::move(head), android, path, choice, image, detail);
    close_image_source(&source);
    // Writing nothing would leave every board with its old image while the run reports success (a
    // failed download piped in gives an empty stream).
    if (status == PELKO_OK && image->size == 0) {
        *detail = image->name + " is empty" +
                  (image->format == image_format::raw
                       ? ""
                       : std::string(": its ") + image_format_name(image->format) + " data holds no bytes");
        status = PELKO_ERROR_BAD_IMAGE;
    }
    if (status == PELKO_OK && !expected_sha256.empty() && lowercase(expected_sha256) != image->sha256) {
        *detail = image->name + " has SHA-256 " + image->sha256 + ", not the expected " +
                  lowercase(expected_sha256);
        status = PELKO_ERROR_BAD_IMAGE;
    }
    if (status == PELKO_OK && image->map_origin != image_map_origin::none) status = finish_map(image, detail);
    if (status != PELKO_OK) release_prepared_image(image);
    return status;
}

void release_prepared_image(prepared_image* image) {
    if (image->fd >= 0) close(image->fd);
    image->fd = -1;
}

pelko_status read_prepared_image(const prepared_image& image, uint64_t offset, uint8_t* buffer, size_t length,
                                 std::string* detail) {
    size_t done = 0;
    while (done < length) {
        ssize_t got = platform_read_at(image.fd, buffer + done, length - done, offset + done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return system_error("reading " + image.name, detail);
        if (got == 0) {
            *detail = image.name + " ended early (changed while in use?)";
            return PELKO_ERROR_FILE;
        }
        done += size_t(got);
    }
    return PELKO_OK;
}

pelko_status check_image_unchanged(const prepared_image& image, std::string* detail) {
    if (image.spooled) return PELKO_OK;
    file_stamp now;
    if (!platform_file_stamp(image.fd, &now)) return system_error("reading " + image.name, detail);
    if (now == image.stamp && now.size == image.size) return PELKO_OK;
    *detail = image.name + " changed while in use: it no longer has SHA-256 " + image.sha256;
    return PELKO_ERROR_FILE;
}
