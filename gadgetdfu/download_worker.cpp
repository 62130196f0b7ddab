// The download worker: sends the published firmware image to the host over bulk IN in chunks of at
// most 512000 bytes, and ends each download on the endpoint. Owns the 512000-byte download buffer.
#include <linux/usb/gadgetfs.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "pelko_protocol.h"
#include "transfer_channel.h"
#include "workers.h"

static constexpr int64_t DOWNLOAD_CHUNK_SIZE = PELKO_DOWNLOAD_CHUNK;

static uint8_t download_buffer[DOWNLOAD_CHUNK_SIZE];

static size_t chunk_length(const download_chunk& chunk) {
    if (chunk.read_size == 0) return DOWNLOAD_CHUNK_SIZE;
    // The count never passes the length of its own download, but the read stays within the buffer
    // whatever the two hold: a remainder of 0 or less reads nothing and ends the download.
    int64_t remaining = static_cast<int64_t>(chunk.read_size - chunk.bytes_read);
    return static_cast<size_t>(std::clamp<int64_t>(remaining, 0, DOWNLOAD_CHUNK_SIZE));
}

static void log_chunk(ssize_t n, uint64_t total) {
    long long shown_total = static_cast<long long>(total);
    int length = static_cast<int>(n);
    const uint8_t* b = download_buffer;
    if (n > 3)
        printf("write %d bytes to usb: %02x %02x %02x %02x (totalBytesRead: %lld)\n", length, b[0], b[1],
               b[2], b[3], shown_total);
    else
        printf("write %d bytes to usb: %02x (totalBytesRead: %lld)\n", length, b[0], shown_total);
}

// Reads one chunk of the held download and sends it. Returns true while the download goes on.
static bool send_chunk(int endpoint, const download_chunk& chunk) {
    ssize_t n = read(chunk.fd, download_buffer, chunk_length(chunk));
    int read_errno = errno;
    uint64_t total = 0;
    if (!count_download_chunk(n, &total)) return false; // replaced: this chunk is never sent
    if (n <= 0) {
        errno = read_errno;
        fprintf(stderr, "End of file or read error %d(%m)\n", static_cast<int>(n));
        return false;
    }
    log_chunk(n, total);
    // Refused when stop is raised or the download was replaced: the chunk is not sent, so the
    // download cannot go on.
    if (!enter_endpoint_io(download_slot)) return false;
    ssize_t written = write_all(endpoint, download_buffer, n, "to usb");
    leave_endpoint_io(download_slot);
    if (written == -1) {
        fprintf(stderr, "write to usb failed\n");
        return false;
    }
    if (chunk.read_size != 0 && total == chunk.read_size) {
        printf("TX Thread read all bytes from disk (%lld)\n", static_cast<long long>(total));
        return false;
    }
    return true;
}

static void end_download(int endpoint) {
    ioctl(endpoint, GADGETFS_FIFO_FLUSH);
    ioctl(endpoint, GADGETFS_CLEAR_HALT);
    release_image(download_slot, true);
}

void* tx_thread(void* arg) {
    io_thread_args* args = static_cast<io_thread_args*>(arg);
    pthread_setname_np(pthread_self(), "pelko-download");
    fprintf(stderr, "Starting TX thread\n");
    download_chunk chunk;
    while (!args->stop.load()) {
        int endpoint = args->fd_in.load();
        // Where a select on the endpoint would fail, the worker gives up as it would.
        if (endpoint <= 0 || endpoint >= FD_SETSIZE) {
            fprintf(stderr, "tx select error!\n");
            break;
        }
        if (!take_download(&chunk)) break;
        if (send_chunk(endpoint, chunk))
            release_image(download_slot, false);
        else
            end_download(endpoint);
    }
    close(args->fd_in.load());
    args->fd_in.store(-1);
    fprintf(stderr, " TX Thread exiting\n");
    end_worker(download_slot);
    return nullptr;
}
