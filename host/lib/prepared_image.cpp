#include "prepared_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sha256.h"
#include "whole_write.h"

namespace {

constexpr size_t CHUNK_SIZE = 1024 * 1024;

pelko_status system_error(const std::string& what, std::string* detail) {
    *detail = what + ": " + strerror(errno);
    return PELKO_ERROR_FILE;
}

// An unlinked file in $TMPDIR: it goes away with its last descriptor, however the run ends.
pelko_status open_spool(int* fd, std::string* detail) {
    const char* directory = getenv("TMPDIR");
    std::string dir = directory && *directory ? directory : "/tmp";
    *fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (*fd >= 0) return PELKO_OK;
    // File systems without O_TMPFILE: a named file, unlinked at once.
    std::string path = dir + "/pelkodfu-image-XXXXXX";
    *fd = mkostemp(path.data(), O_CLOEXEC);
    if (*fd < 0) return system_error("making a temporary copy of the image in " + dir, detail);
    unlink(path.c_str());
    return PELKO_OK;
}

std::string lowercase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
    return text;
}

// Reads the whole source into the image's digest and length, and into spool_fd unless it is -1.
pelko_status take_image(image_source* source, int spool_fd, prepared_image* image, std::string* detail) {
    std::vector<uint8_t> chunk(CHUNK_SIZE);
    sha256_digest digest;
    for (;;) {
        size_t got = 0;
        pelko_status status = read_image_source(source, chunk.data(), chunk.size(), &got, detail);
        if (status != PELKO_OK) return status;
        if (got == 0) break;
        digest.update(chunk.data(), got);
        image->size += got;
        if (spool_fd >= 0 && write_whole(spool_fd, chunk.data(), got) != PELKO_OK)
            return system_error("writing the temporary copy of the image", detail);
    }
    image->sha256 = digest.finish_hex();
    return PELKO_OK;
}

} // namespace

pelko_status prepare_image(const std::string& path, const std::string& expected_sha256, prepared_image* image,
                           std::string* detail) {
    *image = {.name = path == "-" ? "standard input" : path};
    image_source source;
    pelko_status status = open_image_source(path, &source, detail);
    if (status != PELKO_OK) return status;
    image->format = source.format;
    image->spooled = source.format != image_format::raw || !source.regular_file;
    if (image->spooled) {
        status = open_spool(&image->fd, detail);
    } else {
        image->fd = source.fd; // the file itself: the source gives up its descriptor
        source.fd = -1;
    }
    struct stat before;
    if (status == PELKO_OK && !image->spooled) {
        if (fstat(image->fd, &before) != 0) status = system_error("reading " + image->name, detail);
        image->changed = before.st_ctim;
        image->modified = before.st_mtim;
    }
    if (status == PELKO_OK) status = take_image(&source, image->spooled ? image->fd : -1, image, detail);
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
        ssize_t got = pread(image.fd, buffer + done, length - done, off_t(offset + done));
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
    struct stat now;
    if (fstat(image.fd, &now) != 0) return system_error("reading " + image.name, detail);
    auto same = [](timespec a, timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    if (uint64_t(now.st_size) == image.size && same(now.st_ctim, image.changed) &&
        same(now.st_mtim, image.modified))
        return PELKO_OK;
    *detail = image.name + " changed while in use: it no longer has SHA-256 " + image.sha256;
    return PELKO_ERROR_FILE;
}
