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

alignas(PAGE_SIZE_ALIGNMENT) static uint8_t download_buffer[DOWNLOAD_CHUNK_SIZE];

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

// How a chunk leaves its download.
enum chunk_outcome {
    GOES_ON,
    ENDED, // at its end, or replaced: the host's stream needs nothing more
    CUT,   // short of the end the host waits for: a failed read or send, or an image shorter than asked
};

// A stream whose bytes so far fill whole packets has not been ended by a short packet yet.
static bool ends_in_whole_packets(uint64_t total) { return total % PELKO_BULK_MAX_PACKET == 0; }

// Reads one chunk of the held download and sends it.
static chunk_outcome send_chunk(const download_chunk& chunk) {
    enter_storage_io(download_slot);
    ssize_t n = read(chunk.fd, download_buffer, chunk_length(chunk));
    int read_errno = errno;
    leave_storage_io(download_slot);
    uint64_t total = 0;
    if (!count_download_chunk(n, &total)) return ENDED; // replaced: this chunk is never sent
    if (n <= 0) {
        errno = read_errno;
        fprintf(stderr, "End of file or read error %d(%m)\n", static_cast<int>(n));
        // The end of a whole image is the host's to find (a short packet, or a quiet link).
        bool whole_image_ended = n == 0 && chunk.read_size == 0;
        return !whole_image_ended && ends_in_whole_packets(total) ? CUT : ENDED;
    }
    log_chunk(n, total);
    // Refused when stop is raised or the download was replaced: the chunk is not sent, so the
    // download cannot go on.
    if (!enter_endpoint_io(download_slot)) return ENDED;
    ssize_t written = write_all(thread_args.fd_in.load(), download_buffer, n, "to usb");
    leave_endpoint_io(download_slot);
    if (written == -1) {
        fprintf(stderr, "write to usb failed\n");
        return CUT;
    }
    if (chunk.read_size != 0 && total == chunk.read_size) {
        printf("TX Thread read all bytes from disk (%lld)\n", static_cast<long long>(total));
        return ENDED;
    }
    return GOES_ON;
}

// A cut download ends the host's stream with a zero-length packet, so the host learns at once that
// no more comes instead of waiting for its time limit. The download stays held meanwhile: a pause
// holds the packet back until resume, and a replacement or a stop takes it back (the host that has
// stopped reading never makes the worker wait). The endpoint requests are left out while paused or
// stopped: the main thread then resets or closes the endpoint itself.
static void end_download(chunk_outcome outcome) {
    if (outcome == CUT && enter_endpoint_io(download_slot)) {
        // Its result changes nothing: the download ends either way.
        [[maybe_unused]] ssize_t sent = write(thread_args.fd_in.load(), download_buffer, 0);
        leave_endpoint_io(download_slot);
    }
    if (try_enter_endpoint_io(download_slot)) {
        int endpoint = thread_args.fd_in.load();
        ioctl(endpoint, GADGETFS_FIFO_FLUSH);
        ioctl(endpoint, GADGETFS_CLEAR_HALT);
        leave_endpoint_io(download_slot);
    }
    release_image(download_slot, true);
}

// One run, from a start until stop is raised.
static void send_downloads(io_thread_args* args) {
    download_chunk chunk;
    while (!args->stop.load()) {
        int endpoint = args->fd_in.load();
        // Where a select on the endpoint would fail, the worker gives up as it would.
        if (endpoint <= 0 || endpoint >= FD_SETSIZE) {
            fprintf(stderr, "tx select error!\n");
            return;
        }
        if (!take_download(&chunk)) return;
        chunk_outcome outcome = send_chunk(chunk);
        if (outcome == GOES_ON)
            release_image(download_slot, false);
        else
            end_download(outcome);
    }
}

void* tx_thread(void* arg) {
    io_thread_args* args = static_cast<io_thread_args*>(arg);
    pthread_setname_np(pthread_self(), "pelko-download");
    advise_small_pages(download_buffer, sizeof download_buffer);
    while (begin_run(download_slot)) {
        fprintf(stderr, "Starting TX thread\n");
        send_downloads(args);
        fprintf(stderr, " TX Thread exiting\n");
        end_run(download_slot);
    }
    end_worker(download_slot);
    return nullptr;
}
