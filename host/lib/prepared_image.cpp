/*
 * Turns an image file or stream into a prepared image: its bytes behind one descriptor that can be
 * read at any offset, their length and SHA-256 and, where the choice gives one, a map of the
 * extents to send. open_pending_image checks what opening and the first bytes can tell;
 * take_pending_image, or read_pending_image where the caller has already set up the image and its
 * spool, then reads the rest. An uncompressed regular file is used in place, everything else is
 * copied to a spool. The reading step releases the pending image whatever the outcome, and on
 * success the caller owns the prepared image until release_prepared_image.
 */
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
#include "image_feed.h"
#include "pelko_protocol.h"
#include "platform.h"
#include "range_digest.h"
#include "sha256.h"
#include "sparse_holes.h"
#include "whole_write.h"

namespace {

// Also the size of the head read at opening. take_image asks its gate once per chunk, so a larger
// value means longer stretches between two questions.
constexpr size_t CHUNK_SIZE = 1024 * 1024;

// To be called directly after the call that failed: errno is read here, and another call in
// between could replace it.
pelko_status system_error(const std::string& what, std::string* detail) {
    *detail = what + ": " + strerror(errno);
    return PELKO_ERROR_FILE;
}

// Folds only A to F, so "AB12" becomes "ab12" and compares equal to a computed digest. Other
// characters stay as they are and make the comparison fail.
std::string lowercase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
    return text;
}

// The image's bytes read so far at offset, for a block map's range checks.
using image_observer = std::function<pelko_status(uint64_t offset, const uint8_t* bytes, size_t length)>;

// Copies the image's bytes at offset into the spool, its runs of zero blocks left as holes (they read
// as zeros): a copy holds no more than the image's data.
bool spool_chunk(int fd, uint64_t offset, const uint8_t* bytes, size_t length) {
    // A chunk of 1 MiB is looked at in 16 such blocks, counted from the chunk's start and not from
    // the file's. One nonzero byte is enough to have its whole block written.
    constexpr size_t BLOCK = 65536;
    for (size_t at = 0; at < length; at += BLOCK) {
        size_t block = std::min(BLOCK, length - at);
        // Skipping stands for zeros only because the spool is new: over a file with older content
        // the old bytes would show through.
        if (std::all_of(bytes + at, bytes + at + block, [](uint8_t b) { return b == 0; })) continue;
        if (lseek(fd, off_t(offset + at), SEEK_SET) < 0 || write_whole(fd, bytes + at, block) != PELKO_OK)
            return false;
    }
    return true;
}

// Reads the whole source (after the bytes already in `head`) into the image's digest and length,
// into spool_fd unless it is -1, and past observe.
pelko_status take_image(image_source* source, std::vector<uint8_t> head, int spool_fd,
                        const image_observer& observe, const preparation_gate& gate, prepared_image* image,
                        std::string* detail) {
    // The head is the first chunk of the loop, so digest, observer and spool all see the image
    // from offset 0 without a seek back, which a pipe could not do.
    std::vector<uint8_t> chunk = std::move(head);
    sha256_digest digest;
    for (;;) {
        // Asked before each chunk, the head included; any other status than PELKO_OK ends the
        // reading and is passed up as it is.
        if (gate) {
            pelko_status status = gate(detail);
            if (status != PELKO_OK) return status;
        }
        if (chunk.empty()) {
            chunk.resize(CHUNK_SIZE);
            size_t got = 0;
            pelko_status status = read_image_source(source, chunk.data(), chunk.size(), &got, detail);
            if (status != PELKO_OK) return status;
            // No bytes with PELKO_OK is the end of the source, and the one way out of this loop
            // that succeeds.
            if (got == 0) break;
            chunk.resize(got);
        }
        digest.update(chunk.data(), chunk.size());
        // image->size does not count this chunk yet, so it is the chunk's offset: after a head of
        // 1048576 bytes the observer gets 0, then 1048576. The size may only grow after the
        // observer and the spool have used it.
        if (observe) {
            pelko_status status = observe(image->size, chunk.data(), chunk.size());
            if (status != PELKO_OK) return status;
        }
        // The copy's length grows with every chunk, also one that ends in a hole: boards may read
        // it while it is written.
        if (spool_fd >= 0 && (!spool_chunk(spool_fd, image->size, chunk.data(), chunk.size()) ||
                              ftruncate(spool_fd, off_t(image->size + chunk.size())) != 0))
            return system_error("writing the temporary copy of the image", detail);
        image->size += chunk.size();
        // An empty chunk is what makes the next round read from the source.
        chunk.clear();
    }
    image->sha256 = digest.finish_hex();
    return PELKO_OK;
}

// Hashes `length` zero bytes: the ranges of a sparse image that its chunks leave out.
void hash_zeros(sha256_digest* digest, uint64_t length) {
    // Made once and shared by all calls. A gap of 2.5 MiB is hashed as 1 MiB, 1 MiB and 512 KiB.
    static const std::vector<uint8_t> zeros(CHUNK_SIZE);
    for (; length > 0; length -= std::min<uint64_t>(length, zeros.size()))
        digest->update(zeros.data(), size_t(std::min<uint64_t>(length, zeros.size())));
}

// Expands an Android sparse image (its first bytes in `head`) into the spool, each chunk's data at
// its offset, the ranges between them left as holes that read as zeros. Its chunks become the map.
pelko_status take_android_sparse(image_source* source, std::vector<uint8_t> head,
                                 const preparation_gate& gate, prepared_image* image, std::string* detail) {
    size_t head_used = 0;
    // Serves the reader from the head first and from the source after that. With 40 bytes of the
    // head left, a request for 100 copies 40 and reads 60 from the source; *got is the sum.
    android_sparse_reader reader([&](uint8_t* buffer, size_t length, size_t* got, std::string* why) {
        *got = std::min(length, head.size() - head_used);
        memcpy(buffer, head.data() + head_used, *got);
        head_used += *got;
        size_t more = 0;
        // The gate is asked only when the head cannot fill the request, that is, just before the
        // source is read.
        pelko_status status = *got == length || !gate ? PELKO_OK : gate(why);
        if (status == PELKO_OK && *got < length)
            status = read_image_source(source, buffer + *got, length - *got, &more, why);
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
        // The digest is that of the expanded image, so the gap before the extent counts as zeros:
        // after an extent ending at 4096, one at 12288 first adds 8192 of them. The unsigned
        // difference needs extents in ascending order that do not overlap.
        hash_zeros(&digest, extent.offset - end);
        append_extent(&image->map, extent.offset, extent.length);
        for (uint64_t at = extent.offset;;) {
            size_t got = 0;
            status = reader.read(chunk.data(), chunk.size(), &got, detail);
            if (status != PELKO_OK) return status;
            if (got == 0) break;
            digest.update(chunk.data(), got);
            // Each write sets its position anew, since an extent need not start where the one
            // before ended.
            if (lseek(image->fd, off_t(at), SEEK_SET) < 0 ||
                write_whole(image->fd, chunk.data(), got) != PELKO_OK)
                return system_error("writing the temporary copy of the image", detail);
            at += got;
        }
        end = extent.offset + extent.length;
    }
    // The zeros after the last extent; with no extent at all, the whole image.
    hash_zeros(&digest, reader.image_size() - end);
    // Writing stops at the end of the last extent; this gives the spool its full length, so that
    // reads in a hole at the end return zeros and not the end of the file.
    if (ftruncate(image->fd, off_t(reader.image_size())) != 0)
        return system_error("writing the temporary copy of the image", detail);
    image->size = reader.image_size();
    image->sha256 = digest.finish_hex();
    image->map_origin = image_map_origin::android_sparse;
    return PELKO_OK;
}

// The block-map file the choice names or finds beside the image; "" for none.
std::string chosen_bmap_path(const std::string& path, const map_choice& choice) {
    // A file named by the operator is returned without a look whether it exists, so that a missing
    // one fails in read_bmap_file and is not passed over.
    if (choice.request == map_request::bmap_file) return choice.bmap_path;
    if (choice.request != map_request::automatic || path == "-") return {};
    // The first candidate that exists wins, so the order of bmap_paths_for is the order of
    // preference.
    for (const std::string& candidate : bmap_paths_for(path))
        if (access(candidate.c_str(), F_OK) == 0) return candidate;
    return {};
}

// Used with the file's size before the image is read and with the counted length afterwards, so
// both cases read the same.
pelko_status map_size_differs(const pending_image& pending, uint64_t image_size, std::string* detail) {
    *detail = "the block map " + pending.bmap_path + " is for an image of " +
              std::to_string(pending.bmap.image_size) + " bytes, " + pending.source.name + " has " +
              std::to_string(image_size);
    return PELKO_ERROR_BAD_IMAGE;
}

// The whole image through a block map: its size must be the map's and each range's checksum right.
pelko_status take_mapped_image(pending_image* pending, const preparation_gate& gate, prepared_image* image,
                               std::string* detail) {
    const bmap_file& bmap = pending->bmap;
    const std::string& bmap_path = pending->bmap_path;
    bmap_range_check check(bmap);
    // Ranges are checked as their bytes pass by, so a wrong one can end the reading early and the
    // image is read only once.
    auto observe = [&](uint64_t offset, const uint8_t* bytes, size_t length) {
        return check.feed(offset, bytes, length, detail);
    };
    pelko_status status = take_image(&pending->source, std::move(pending->head),
                                     image->spooled ? image->fd : -1, observe, gate, image, detail);
    // Tested before check.finish, so that an image of the wrong length is reported by its length.
    if (status == PELKO_OK && image->size != bmap.image_size)
        return map_size_differs(*pending, image->size, detail);
    if (status == PELKO_OK) status = check.finish(detail);
    // A detail that already starts with the map's path keeps its wording; others get both names in
    // front.
    if (status == PELKO_ERROR_BAD_IMAGE && detail->rfind(bmap_path, 0) != 0)
        *detail = image->name + " does not match its block map " + bmap_path + ": " + *detail;
    image->map = bmap_image_map(bmap);
    image->map_origin = image_map_origin::bmap;
    image->map_name = bmap_path;
    return status;
}

// Fits the map to the board's limit on extents and hashes the bytes a sparse upload sends.
pelko_status finish_map(prepared_image* image, std::string* detail) {
    // Must come before the hashing: it may change the extents, and the digest has to cover them as
    // they are sent.
    pelko_status status = fit_image_map(image, detail);
    if (status != PELKO_OK) return status;
    // With each false, hash_named_ranges gives exactly one digest on success, so front() has an
    // element.
    std::vector<std::string> whole;
    status = hash_named_ranges(*image, image->map.extents, false, &whole, detail);
    if (status == PELKO_OK) image->ranges_sha256 = whole.front();
    return status;
}

// The image's first bytes (fewer only when it is shorter), to tell an Android sparse image.
pelko_status read_head(image_source* source, std::vector<uint8_t>* head, std::string* detail) {
    head->resize(CHUNK_SIZE);
    size_t got = 0;
    pelko_status status = read_image_source(source, head->data(), head->size(), &got, detail);
    head->resize(got);
    return status;
}

// Reads the image (its first bytes in the pending head) with the map the choice asks for.
pelko_status take_with_map(pending_image* pending, const preparation_gate& gate, prepared_image* image,
                           std::string* detail) {
    if (pending->android) {
        pelko_status status =
            take_android_sparse(&pending->source, std::move(pending->head), gate, image, detail);
        // The file is expanded all the same, as its raw form is no disk image; without an origin
        // read_pending_image skips finish_map.
        if (pending->choice.request == map_request::none) image->map_origin = image_map_origin::none;
        return status;
    }
    if (!pending->bmap_path.empty()) return take_mapped_image(pending, gate, image, detail);
    pelko_status status = take_image(&pending->source, std::move(pending->head),
                                     image->spooled ? image->fd : -1, {}, gate, image, detail);
    // The map of holes is made after the reading, from the file itself: check_opened_image has
    // refused this request for anything that would be spooled.
    if (status != PELKO_OK || pending->choice.request != map_request::holes) return status;
    image->map_origin = image_map_origin::holes;
    return find_data_regions(image->fd, &image->map, detail);
}

// The map's size against the file's, where the file tells it before it is read: an uncompressed
// regular file.
pelko_status check_map_fits_file(const pending_image& pending, std::string* detail) {
    // Only an early answer, to spare a long read. Where the size cannot be told, also when fstat
    // fails, the image passes here and take_mapped_image compares the length it counted.
    struct stat info;
    if (pending.bmap_path.empty() || pending.source.format != image_format::raw ||
        !pending.source.regular_file || fstat(pending.source.fd, &info) != 0 ||
        uint64_t(info.st_size) == pending.bmap.image_size)
        return PELKO_OK;
    return map_size_differs(pending, uint64_t(info.st_size), detail);
}

// What opening the image can tell: the rest of open_pending_image once the source is open.
pelko_status check_opened_image(pending_image* pending, std::string* detail) {
    pelko_status status = read_head(&pending->source, &pending->head, detail);
    if (status != PELKO_OK) return status;
    const image_source& source = pending->source;
    // Writing nothing would leave every board with its old image while the run reports success (a
    // failed download piped in gives an empty stream).
    if (pending->head.empty()) {
        *detail = source.name + " is empty" +
                  (source.format == image_format::raw
                       ? ""
                       : std::string(": its ") + image_format_name(source.format) + " data holds no bytes");
        return PELKO_ERROR_BAD_IMAGE;
    }
    pending->android = is_android_sparse(pending->head.data(), pending->head.size());
    bool spooled = source.format != image_format::raw || !source.regular_file || pending->android;
    // A spool's holes are those spool_chunk made, not the source's, so a request for the file's
    // own holes is refused.
    if (pending->choice.request == map_request::holes && spooled) {
        *detail = "--sparse-holes needs an uncompressed regular file, not " + source.name;
        return PELKO_ERROR_USAGE;
    }
    // An Android sparse image brings its own map in its chunks, so no block map is looked for.
    if (!pending->android) pending->bmap_path = chosen_bmap_path(pending->path, pending->choice);
    if (pending->bmap_path.empty()) return PELKO_OK;
    status = read_bmap_file(pending->bmap_path, &pending->bmap, detail); // its detail names the file
    if (status != PELKO_OK) return status;
    return check_map_fits_file(*pending, detail);
}

} // namespace

pelko_status open_pending_image(const std::string& path, const std::string& expected_sha256,
                                const map_choice& choice, pending_image* pending, std::string* detail) {
    // Lets go of what an earlier use of *pending still holds before its fields are overwritten.
    release_pending_image(pending);
    *pending = {.path = path, .expected_sha256 = expected_sha256, .choice = choice};
    // -1 stands for no descriptor; 0 would be standard input.
    pending->source.fd = -1;
    pelko_status status = open_image_source(path, &pending->source, detail);
    if (status == PELKO_OK) status = check_opened_image(pending, detail);
    if (status != PELKO_OK) release_pending_image(pending);
    return status;
}

pelko_status open_image_spool(int* fd, std::string* detail) {
    std::string dir;
    *fd = platform_open_spool(&dir);
    // platform_open_spool names the directory on failure too, so the message can say where it was
    // tried.
    return *fd >= 0 ? PELKO_OK : system_error("making a temporary copy of the image in " + dir, detail);
}

pelko_status fit_image_map(prepared_image* image, std::string* detail) {
    std::string reason;
    // Checked first, so that limit_extents only works on a map that passed.
    if (!check_image_map(image->map, &reason)) {
        *detail = image->name + ": its map is not usable: " + reason;
        return PELKO_ERROR_BAD_IMAGE;
    }
    limit_extents(&image->map, PELKO_EXTENT_COUNT_MAX);
    return PELKO_OK;
}

pelko_status take_pending_image(pending_image* pending, prepared_image* image, std::string* detail,
                                const preparation_gate& gate) {
    *image = {.name = pending->source.name, .format = pending->source.format};
    image_source& source = pending->source;
    // The same condition as in check_opened_image; the two must change together, or a request for
    // holes could reach a spooled image.
    image->spooled = source.format != image_format::raw || !source.regular_file || pending->android;
    pelko_status status = PELKO_OK;
    if (image->spooled) status = open_image_spool(&image->fd, detail);
    // From here read_pending_image does the releasing; only a spool that could not be opened is
    // cleaned up below.
    if (status == PELKO_OK) return read_pending_image(pending, image, detail, gate);
    release_pending_image(pending);
    return status;
}

// Expects name, format and spooled to be set and, for a spooled image, fd to be the open, empty
// spool, as take_pending_image leaves them.
pelko_status read_pending_image(pending_image* pending, prepared_image* image, std::string* detail,
                                const preparation_gate& gate) {
    image_source& source = pending->source;
    image->android_sparse = pending->android;
    pelko_status status = PELKO_OK;
    if (!image->spooled) {
        image->fd = source.fd; // the file itself: the source gives up its descriptor
        source.fd = -1;
        // Taken before the reading, so that a change made during the reading also shows in
        // check_image_unchanged.
        if (!platform_file_stamp(image->fd, &image->stamp))
            status = system_error("reading " + image->name, detail);
    }
    if (status == PELKO_OK) status = take_with_map(pending, gate, image, detail);
    release_pending_image(pending);
    // check_opened_image looked at the source's first bytes; this looks at the length of the image
    // that came out, which for an Android sparse file is the expanded one.
    if (status == PELKO_OK && image->size == 0) {
        *detail = image->name + " is empty";
        status = PELKO_ERROR_BAD_IMAGE;
    }
    // Still there after the release, which closes the source and clears the head only. An empty
    // string means that no digest was asked for.
    const std::string expected = lowercase(pending->expected_sha256);
    if (status == PELKO_OK && !expected.empty() && expected != image->sha256) {
        *detail = image->name + " has SHA-256 " + image->sha256 + ", not the expected " + expected;
        status = PELKO_ERROR_BAD_IMAGE;
    }
    // Last, as it reads the extents back through image->fd: that is worth doing only for an image
    // whose length and digest are right.
    if (status == PELKO_OK && image->map_origin != image_map_origin::none) status = finish_map(image, detail);
    // Whichever step failed, the descriptor is closed here, so the caller has nothing to release
    // after an error.
    if (status != PELKO_OK) release_prepared_image(image);
    return status;
}

void release_pending_image(pending_image* pending) {
    close_image_source(&pending->source);
    pending->head.clear();
}

pelko_status prepare_image(const std::string& path, const std::string& expected_sha256, prepared_image* image,
                           std::string* detail, const map_choice& choice) {
    *image = {.name = path == "-" ? "standard input" : path};
    // Needs no release here: open_pending_image releases it on failure, take_pending_image in
    // every case.
    pending_image pending;
    pelko_status status = open_pending_image(path, expected_sha256, choice, &pending, detail);
    return status == PELKO_OK ? take_pending_image(&pending, image, detail) : status;
}

const char* input_format_name(const prepared_image& image) {
    // Asked before the origin, since an Android sparse image taken without its map has the origin
    // none and would be called "raw".
    if (image.android_sparse) return "android_sparse";
    return image.map_origin == image_map_origin::bmap    ? "bmap"
           : image.map_origin == image_map_origin::holes ? "sparse_holes"
                                                         : "raw";
}

const char* input_compression_name(const prepared_image& image) {
    return image.format == image_format::raw ? "none" : image_format_name(image.format);
}

void release_prepared_image(prepared_image* image) {
    // The feed is stopped and dropped while the descriptor is still open. A second call finds no
    // feed and -1, and does nothing.
    if (image->feed) stop_image_feed(image->feed.get());
    image->feed.reset();
    if (image->fd >= 0) close(image->fd);
    image->fd = -1;
}

// Fills the whole buffer or fails; offset + length must not pass the image's end, since running
// out of bytes is an error here. After a failure part of the buffer may be overwritten.
pelko_status read_prepared_image(const prepared_image& image, uint64_t offset, uint8_t* buffer, size_t length,
                                 std::string* detail) {
    // With a feed the image may still be growing, so the read waits until the last byte asked for
    // is there.
    if (image.feed) {
        pelko_status status = wait_for_image_bytes(image.feed.get(), offset + length, detail);
        if (status != PELKO_OK) return status;
    }
    size_t done = 0;
    while (done < length) {
        // May return less than asked, so the loop goes on from the bytes already there.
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
    // The spool is the run's own copy, so a change to the source no longer matters.
    if (image.spooled) return PELKO_OK;
    file_stamp now;
    if (!platform_file_stamp(image.fd, &now)) return system_error("reading " + image.name, detail);
    // The stamp shows a change since before the reading; the size is also held against the bytes
    // counted while reading.
    if (now == image.stamp && now.size == image.size) return PELKO_OK;
    *detail = image.name + " changed while in use: it no longer has SHA-256 " + image.sha256;
    return PELKO_ERROR_FILE;
}

// Gives one digest for each range, in their order, or with each false a single one over all of
// them. No ranges give an empty list or one digest of nothing. After a failure *sha256 may hold
// the digests of the ranges before it.
pelko_status hash_named_ranges(const prepared_image& image, const std::vector<image_extent>& ranges,
                               bool each, std::vector<std::string>* sha256, std::string* detail) {
    sha256->clear();
    named_range_digest digest;
    std::vector<uint8_t> chunk(CHUNK_SIZE);
    for (const image_extent& range : ranges) {
        digest.begin_range(range.offset, range.length);
        for (uint64_t at = range.offset; at < range.offset + range.length;) {
            // The last piece is cut at the range's end: 1500000 bytes are read as 1048576 and
            // 451424.
            size_t length = size_t(std::min<uint64_t>(chunk.size(), range.offset + range.length - at));
            pelko_status status = read_prepared_image(image, at, chunk.data(), length, detail);
            if (status != PELKO_OK) return status;
            digest.update(chunk.data(), length);
            at += length;
        }
        // The same digest object goes on to the next range, so finish_hex has to leave it ready
        // for a new start.
        if (each) sha256->push_back(digest.finish_hex());
    }
    if (!each) sha256->push_back(digest.finish_hex());
    return PELKO_OK;
}
