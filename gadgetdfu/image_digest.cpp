#include "image_digest.h"

#include <endian.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "board_paths.h"
#include "image_slot.h"
#include "storage_helper.h"
#include "transfer_channel.h"

// Each read of the image: a multiple of the alignment direct reads need.
static constexpr size_t DIGEST_READ_SIZE = PELKO_UPLOAD_CHUNK;

namespace {

using sha256_digest = std::array<uint8_t, PELKO_SHA256_BYTES>;

struct digest_work {
    unsigned digest = 0; // 0: none since start
    orlix_digest_state state = DIGEST_NONE;
    int error = 0;
    uint64_t length = 0;
    uint64_t bytes_hashed = 0;
    uint8_t sha256[PELKO_SHA256_BYTES] = {};
    digest_form form = digest_form::concatenated;
    std::vector<flash_extent> ranges{};  // what is hashed, in order: length bytes in all; blocks: each
                                         // block a range of its own
    std::vector<sha256_digest> blocks{}; // blocks: the digests so far
};

std::mutex digest_lock;
digest_work work; // under digest_lock; only the digest thread changes it while it works

void finish(int error, const uint8_t* sha256) {
    std::lock_guard guard(digest_lock);
    work.state = error == 0 ? DIGEST_DONE : DIGEST_FAILED;
    work.error = error;
    if (error == 0) memcpy(work.sha256, sha256, PELKO_SHA256_BYTES);
}

void note_progress(uint64_t hashed) {
    std::lock_guard guard(digest_lock);
    work.bytes_hashed = hashed;
}

void note_block(const sha256_digest& block) {
    std::lock_guard guard(digest_lock);
    work.blocks.push_back(block);
}

} // namespace

// Opens the image to be read from the storage itself: O_DIRECT where the file system takes it;
// elsewhere (tmpfs, for one) a plain open whose cached pages are dropped first, as far as they can be.
static int open_past_cache(bool* direct) {
    int fd = open(board_paths.firmware, O_RDONLY | O_DIRECT | O_CLOEXEC);
    *direct = fd >= 0;
    if (fd >= 0) return fd;
    if (errno != EINVAL) return -1;
    fd = open(board_paths.firmware, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return fd;
}

// The next read; a file system that refuses a direct read after taking the open is read through its
// cache from then on.
static ssize_t read_image(int fd, uint8_t* buffer, bool* direct) {
    ssize_t n;
    do
        n = read(fd, buffer, DIGEST_READ_SIZE);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EINVAL && *direct) {
        *direct = false;
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0) return read_image(fd, buffer, direct);
        errno = EINVAL;
    }
    return n;
}

// The image's reads for the digest, in order: each one read by the reader thread into one buffer while
// the digest thread hashes the bytes of the last one out of the other. Fields under reader.lock while
// a read is handed over; the stream's own are the reader's alone.
struct image_read {
    // The stream: the ranges, the next byte to hash, and the descriptor's position.
    int fd = -1;
    bool direct = false;
    const std::vector<flash_extent>* ranges = nullptr;
    size_t range = 0;
    uint64_t at = 0;
    uint64_t position = 0;
    // The read handed over, and what of it is to be hashed: `take` bytes from `data` (none at the
    // end of the ranges) of range `data_range`, or the errno of the failure.
    uint8_t* buffer = nullptr;
    const uint8_t* data = nullptr;
    size_t take = 0;
    size_t data_range = 0;
    int error = 0;
};

static storage_helper reader;
static image_read next_read;

// Reads the next of the stream's bytes into its buffer. A range that starts elsewhere than the
// descriptor's position is read from the page boundary before it (a direct read starts on one);
// ENODATA when the image ends first.
static void read_next() {
    image_read& r = next_read;
    r.take = 0;
    r.error = 0;
    const std::vector<flash_extent>& ranges = *r.ranges;
    while (r.range < ranges.size() && r.at >= ranges[r.range].offset + ranges[r.range].length)
        if (++r.range < ranges.size()) r.at = ranges[r.range].offset;
    if (r.range == ranges.size()) return;
    const uint64_t at = r.at, end = ranges[r.range].offset + ranges[r.range].length;
    const uint64_t start = at == r.position ? at : at - at % PAGE_SIZE_ALIGNMENT;
    if (start != r.position && lseek(r.fd, static_cast<off_t>(start), SEEK_SET) < 0) {
        r.error = errno;
        return;
    }
    ssize_t n = read_image(r.fd, r.buffer, &r.direct);
    r.position = start + static_cast<uint64_t>(std::max<ssize_t>(n, 0));
    if (n <= 0 || r.position <= at) {
        r.error = n < 0 ? errno : ENODATA;
        return;
    }
    r.data = r.buffer + (at - start);
    r.data_range = r.range;
    r.take = static_cast<size_t>(std::min(r.position, end) - at);
    r.at = at + r.take;
}

// Hands the next read over to the reader, into `buffer`, or reads it here without a reader.
static void read_ahead(uint8_t* buffer) {
    std::unique_lock guard(reader.lock);
    next_read.buffer = buffer;
    if (reader.made) {
        hand_over_job(reader);
    } else {
        guard.unlock();
        read_next();
    }
}

// Hashes the bytes read in the digest's form: named ranges each after their prefix, and in the block
// form each block (a range of its own) into a digest of its own.
struct range_hasher {
    EVP_MD_CTX* context;
    digest_form form;
    const std::vector<flash_extent>* ranges;
    size_t current = SIZE_MAX; // the range hashed last
};

static bool finish_block(range_hasher& h) {
    sha256_digest block;
    if (EVP_DigestFinal_ex(h.context, block.data(), nullptr) != 1) return false;
    note_block(block);
    return true;
}

static bool hash_bytes(range_hasher& h, size_t range, const uint8_t* data, size_t take) {
    if (h.form != digest_form::concatenated && range != h.current) {
        if (h.form == digest_form::blocks && h.current != SIZE_MAX &&
            (!finish_block(h) || EVP_DigestInit_ex(h.context, EVP_sha256(), nullptr) != 1))
            return false;
        const flash_extent& named = (*h.ranges)[range];
        uint8_t prefix[PELKO_RANGE_PREFIX_BYTES];
        const uint64_t offset = htole64(named.offset), length = htole64(named.length);
        memcpy(prefix, &offset, sizeof offset);
        memcpy(prefix + sizeof offset, &length, sizeof length);
        if (EVP_DigestUpdate(h.context, prefix, sizeof prefix) != 1) return false;
        h.current = range;
    }
    return EVP_DigestUpdate(h.context, data, take) == 1;
}

// The digest's own SHA-256 at the end: of the bytes, or in the block form of the block digests.
static bool finish_hash(range_hasher& h, uint8_t* sha256) {
    if (h.form != digest_form::blocks) return EVP_DigestFinal_ex(h.context, sha256, nullptr) == 1;
    if (h.current != SIZE_MAX && !finish_block(h)) return false;
    std::vector<sha256_digest> blocks;
    {
        std::lock_guard guard(digest_lock);
        blocks = work.blocks;
    }
    return EVP_DigestInit_ex(h.context, EVP_sha256(), nullptr) == 1 &&
           EVP_DigestUpdate(h.context, blocks.data(), blocks.size() * PELKO_SHA256_BYTES) == 1 &&
           EVP_DigestFinal_ex(h.context, sha256, nullptr) == 1;
}

// Hashes the stream of `next_read` (its descriptor open, nothing read yet) with `hasher`, reading
// the next bytes while it hashes the last ones. 0, or the errno of the failure.
static int hash_stream(uint8_t* buffers[2], range_hasher& hasher) {
    start_helper(reader, read_next);
    int error = 0;
    uint64_t hashed = 0;
    read_ahead(buffers[0]);
    for (unsigned turn = 1;; ++turn) {
        const uint8_t* data;
        size_t take, range;
        {
            std::unique_lock guard(reader.lock);
            wait_helper_jobs(reader, guard, 0);
            if (error == 0) error = next_read.error;
            data = next_read.data;
            take = next_read.take;
            range = next_read.data_range;
        }
        if (error != 0 || take == 0) break;
        read_ahead(buffers[turn % 2]);
        if (!hash_bytes(hasher, range, data, take)) {
            error = EIO; // taken once the read under way is done
            continue;
        }
        hashed += take;
        note_progress(hashed);
    }
    end_helper(reader);
    return error;
}

// Hashes the image's bytes of `ranges`, in order and in `form`, into `sha256`. 0, or the errno of the
// failure.
static int hash_image(digest_form form, const std::vector<flash_extent>& ranges, uint8_t* sha256) {
    // The digest covers the image as stored: every write of an upload still open or in progress must
    // have reached the storage first, that is once the upload is let go of after its last flush.
    wait_upload_let_go();
    bool direct;
    int fd = open_past_cache(&direct);
    if (fd < 0) return errno;
    // Mapped for this digest alone and given back at its end: the C library's heap would keep pages
    // of this size for the daemon's whole life once freed.
    void* mapped =
        mmap(nullptr, 2 * DIGEST_READ_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    auto* memory = static_cast<uint8_t*>(mapped);
    uint8_t* buffers[2] = {memory, memory + DIGEST_READ_SIZE};
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    int error = mapped != MAP_FAILED && context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1
                    ? 0
                    : ENOMEM;
    if (error == 0) {
        next_read = {
            .fd = fd, .direct = direct, .ranges = &ranges, .at = ranges.empty() ? 0 : ranges[0].offset};
        range_hasher hasher = {context, form, &ranges};
        error = hash_stream(buffers, hasher);
        direct = next_read.direct;
        if (error == 0 && !finish_hash(hasher, sha256)) error = EIO;
    }
    if (!direct) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    EVP_MD_CTX_free(context);
    if (mapped != MAP_FAILED) munmap(mapped, 2 * DIGEST_READ_SIZE);
    close(fd);
    return error;
}

static void* digest_thread(void*) {
    pthread_setname_np(pthread_self(), "pelko-digest");
    uint64_t length;
    digest_form form;
    std::vector<flash_extent> ranges;
    {
        std::lock_guard guard(digest_lock);
        length = work.length;
        form = work.form;
        ranges = work.ranges;
    }
    uint8_t sha256[PELKO_SHA256_BYTES];
    int error = hash_image(form, ranges, sha256);
    if (error == 0)
        fprintf(stderr, "Digest of %llu bytes done\n", static_cast<unsigned long long>(length));
    else
        fprintf(stderr, "Digest of %llu bytes failed (%s)\n", static_cast<unsigned long long>(length),
                strerror(error));
    finish(error, sha256);
    return nullptr;
}

// Under digest_lock.
static orlix_digest_status make_record() {
    orlix_digest_status record = {.operation = ORLIX_GET_STATUS,
                                  .zero = {},
                                  .state = work.state,
                                  .algorithm = work.digest != 0 ? PELKO_DIGEST_SHA256 : uint8_t{0},
                                  .reserved = 0,
                                  .error = static_cast<int32_t>(htole32(static_cast<uint32_t>(work.error))),
                                  .digest = htole32(work.digest),
                                  .length = htole64(work.length),
                                  .bytes_hashed = htole64(work.bytes_hashed),
                                  .sha256 = {}};
    memcpy(record.sha256, work.sha256, PELKO_SHA256_BYTES);
    return record;
}

// The blocks of `ranges`, each range cut from its start; false (nothing cut) past
// PELKO_BLOCK_DIGESTS_MAX blocks.
static bool cut_into_blocks(uint64_t block_size, std::vector<flash_extent>* ranges) {
    uint64_t count = 0;
    for (const flash_extent& range : *ranges)
        count += range.length / block_size + (range.length % block_size != 0);
    if (count > PELKO_BLOCK_DIGESTS_MAX) return false;
    std::vector<flash_extent> blocks;
    blocks.reserve(static_cast<size_t>(count));
    for (const flash_extent& range : *ranges)
        for (uint64_t at = 0; at < range.length; at += block_size)
            blocks.push_back({range.offset + at, std::min(block_size, range.length - at)});
    *ranges = std::move(blocks);
    return true;
}

// Under digest_lock: the thread that works out the digest of `work`; where it cannot be made, the
// record says failed with the errno.
static void start_digest_thread() {
    // The thread takes no signal: the process's signals go to the main thread.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    sigset_t mask;
    sigfillset(&mask);
    pthread_attr_setsigmask_np(&attr, &mask);
    pthread_t thread;
    int made = pthread_create(&thread, &attr, digest_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (made != 0) {
        fprintf(stderr, "Digest of %llu bytes failed (%s)\n", static_cast<unsigned long long>(work.length),
                strerror(made));
        work.state = DIGEST_FAILED;
        work.error = made;
    }
}

bool start_digest(digest_form form, uint64_t block_size, std::vector<flash_extent> ranges,
                  orlix_digest_status* started) {
    std::lock_guard guard(digest_lock);
    if (work.state == DIGEST_WORKING) return false;
    uint64_t length = 0;
    for (const flash_extent& range : ranges)
        length += range.length;
    const bool cut = form != digest_form::blocks || cut_into_blocks(block_size, &ranges);
    work = {.digest = work.digest + 1,
            .state = DIGEST_WORKING,
            .length = length,
            .form = form,
            .ranges = std::move(ranges)};
    fprintf(stderr, "Digest of %llu bytes started\n", static_cast<unsigned long long>(length));
    if (!cut) {
        fprintf(stderr, "Digest of %llu bytes failed (more than %u blocks)\n",
                static_cast<unsigned long long>(length), static_cast<unsigned>(PELKO_BLOCK_DIGESTS_MAX));
        work.state = DIGEST_FAILED;
        work.error = E2BIG;
    } else {
        start_digest_thread();
    }
    // The thread cannot have changed the record yet: it needs the lock.
    *started = make_record();
    return true;
}

orlix_digest_status digest_record() {
    std::lock_guard guard(digest_lock);
    return make_record();
}

bool block_digests_record(uint32_t first, orlix_block_digests* page) {
    std::lock_guard guard(digest_lock);
    if (work.state != DIGEST_DONE || work.form != digest_form::blocks || first >= work.blocks.size())
        return false;
    *page = {.operation = ORLIX_GET_STATUS,
             .zero = {},
             .digest = htole32(work.digest),
             .first = htole32(first),
             .blocks = htole32(static_cast<uint32_t>(work.blocks.size())),
             .sha256 = {}};
    const size_t count = std::min(PELKO_BLOCK_DIGESTS_PER_PAGE, work.blocks.size() - first);
    for (size_t i = 0; i < count; ++i)
        memcpy(page->sha256[i], work.blocks[first + i].data(), PELKO_SHA256_BYTES);
    return true;
}
