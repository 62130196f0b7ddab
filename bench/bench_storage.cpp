// Storage rate of a firmware image as the upload worker meets it: writes of one upload chunk (1 MiB),
// each followed by fsync, from the start of a file or block device. Prints the rate; a tmpfs file is
// created when missing, a block device is written in place.
#include "pelko_protocol.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: pelko_bench_storage PATH BYTES [CHUNK_BYTES]\n");
        return 2;
    }
    const size_t total = std::strtoull(argv[2], nullptr, 0);
    const size_t chunk = argc > 3 ? std::strtoull(argv[3], nullptr, 0) : PELKO_UPLOAD_CHUNK;
    if (total == 0 || chunk == 0) {
        std::fprintf(stderr, "pelko_bench_storage: BYTES and CHUNK_BYTES must be positive\n");
        return 2;
    }
    const std::vector<unsigned char> buffer(chunk, 0xA5);

    const int fd = open(argv[1], O_WRONLY | O_CREAT, 0644);
    if (fd < 0) {
        std::perror("pelko_bench_storage: open");
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    size_t written = 0;
    while (written < total) {
        const size_t length = total - written < chunk ? total - written : chunk;
        size_t done = 0;
        while (done < length) {
            const ssize_t n = write(fd, buffer.data() + done, length - done);
            if (n <= 0) {
                std::perror("pelko_bench_storage: write");
                close(fd);
                return 1;
            }
            done += static_cast<size_t>(n);
        }
        if (fsync(fd) != 0) {
            std::perror("pelko_bench_storage: fsync");
            close(fd);
            return 1;
        }
        written += length;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    std::printf("storage bytes=%zu seconds=%.3f mbps=%.3f\n", total, seconds, total / seconds / 1e6);
    return 0;
}
