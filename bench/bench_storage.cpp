// Storage rate of a firmware image as the daemon's workers meet it, from the start of a file or block
// device: "write" as the upload worker stores (writes of one upload chunk, 1 MiB, each followed by
// fsync; a missing file is created, a block device written in place and, for chunks of whole pages,
// past the page cache with O_DIRECT), "read" as the download worker
// fetches (reads of one download chunk, 512000 bytes, after the image's cached pages are dropped, so
// the storage itself serves them). Prints the rate.
#include "pelko_protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Writes `chunk` bytes and flushes them. False with errno set on a failure.
bool write_chunk(int fd, unsigned char* buffer, size_t chunk) {
    size_t done = 0;
    while (done < chunk) {
        const ssize_t n = write(fd, buffer + done, chunk - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return fsync(fd) == 0;
}

// Reads `chunk` bytes; an image that ends early is a failure.
bool read_chunk(int fd, unsigned char* buffer, size_t chunk) {
    size_t done = 0;
    while (done < chunk) {
        const ssize_t n = read(fd, buffer + done, chunk - done);
        if (n == 0) errno = ENODATA;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const bool writing = argc >= 2 && std::strcmp(argv[1], "write") == 0;
    const bool reading = argc >= 2 && std::strcmp(argv[1], "read") == 0;
    if (argc < 4 || argc > 5 || !(writing || reading)) {
        std::fprintf(stderr, "usage: pelko_bench_storage write|read PATH BYTES [CHUNK_BYTES]\n");
        return 2;
    }
    const size_t total = std::strtoull(argv[3], nullptr, 0);
    const size_t chunk = argc > 4  ? std::strtoull(argv[4], nullptr, 0)
                         : writing ? PELKO_UPLOAD_CHUNK
                                   : PELKO_DOWNLOAD_CHUNK;
    if (total == 0 || chunk == 0) {
        std::fprintf(stderr, "pelko_bench_storage: BYTES and CHUNK_BYTES must be positive\n");
        return 2;
    }
    // Page-aligned, as the daemon's buffers are: O_DIRECT needs it.
    constexpr size_t page = 4096;
    std::unique_ptr<unsigned char, decltype(&std::free)> owned(
        static_cast<unsigned char*>(std::aligned_alloc(page, (chunk + page - 1) / page * page)), &std::free);
    unsigned char* buffer = owned.get();
    std::memset(buffer, 0xA5, chunk);

    const int fd = writing ? open(argv[2], O_WRONLY | O_CREAT, 0644) : open(argv[2], O_RDONLY);
    if (fd < 0) {
        std::perror("pelko_bench_storage: open");
        return 1;
    }
    if (reading) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    struct stat image_stat;
    if (writing && chunk % page == 0 && fstat(fd, &image_stat) == 0 && S_ISBLK(image_stat.st_mode))
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_DIRECT);
    const auto start = std::chrono::steady_clock::now();
    for (size_t moved = 0; moved < total;) {
        const size_t length = total - moved < chunk ? total - moved : chunk;
        if (!(writing ? write_chunk(fd, buffer, length) : read_chunk(fd, buffer, length))) {
            std::fprintf(stderr, "pelko_bench_storage: %s failed at byte %zu: %s\n", argv[1], moved,
                         std::strerror(errno));
            close(fd);
            return 1;
        }
        moved += length;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    std::printf("storage %s bytes=%zu seconds=%.3f mbps=%.3f\n", argv[1], total, seconds,
                total / seconds / 1e6);
    return 0;
}
