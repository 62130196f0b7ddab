// The download worker: sends the published firmware image to the host over bulk IN in chunks of at
// most 512000 bytes, and ends each download on the endpoint. While a chunk is sent, a reader thread of
// its own reads the next one ahead. Owns the two 512000-byte download buffers and the reader.
#include "download_worker.h"

#include <linux/usb/gadgetfs.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "image_slot.h"
#include "pelko_protocol.h"
#include "storage_helper.h"
#include "transfer_channel.h"

static constexpr int64_t DOWNLOAD_CHUNK_SIZE = PELKO_DOWNLOAD_CHUNK;

alignas(PAGE_SIZE_ALIGNMENT) static uint8_t download_buffers[2][DOWNLOAD_CHUNK_SIZE];

// The read-ahead: the next chunk of a download, read by the reader thread through a duplicate of the
// image descriptor of its own, so that a replaced or ended download closes its image at any time
// without waiting for it. Its bytes serve only the same download at the same offset; for any other
// chunk they are thrown away unsent. Fields under reader.lock.
struct read_ahead_record {
    bool valid = false; // holds the result of a finished read not yet taken
    int fd = -1;
    uint8_t* buffer = download_buffers[1];
    size_t length = 0;
    unsigned download = 0; // download_slot.opened of the download it reads for
    uint64_t offset = 0;   // the download's count of bytes read where it starts
    ssize_t n = 0;
    int read_errno = 0;
};

static storage_helper reader;
static read_ahead_record ahead;

static void read_ahead() {
    ahead.n = read(ahead.fd, ahead.buffer, ahead.length);
    ahead.read_errno = errno;
    close(ahead.fd);
    ahead.fd = -1;
    ahead.valid = true;
}

static size_t chunk_length(const download_chunk& chunk) {
    if (chunk.read_size == 0) return DOWNLOAD_CHUNK_SIZE;
    // The count never passes the length of its own download, but the read stays within the buffer
    // whatever the two hold: a remainder of 0 or less reads nothing and ends the download.
    int64_t remaining = static_cast<int64_t>(chunk.read_size - chunk.bytes_read);
    return static_cast<size_t>(std::clamp<int64_t>(remaining, 0, DOWNLOAD_CHUNK_SIZE));
}

static void log_chunk(const uint8_t* b, ssize_t n, uint64_t total) {
    long long shown_total = static_cast<long long>(total);
    int length = static_cast<int>(n);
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
static bool ends_in_whole_packets(uint64_t total) {
    return total % PELKO_BULK_MAX_PACKET == 0;
}

// Reads the chunk, from the read-ahead made for it or else from the image now; waiting for either is
// storage I/O. Returns the buffer that holds it.
static uint8_t* read_chunk(const download_chunk& chunk, ssize_t* n, int* read_errno) {
    enter_storage_io(download_slot);
    std::unique_lock guard(reader.lock);
    uint8_t* buffer;
    if ((reader.jobs != 0 || ahead.valid) && ahead.download == chunk.download &&
        ahead.offset == chunk.bytes_read) {
        wait_helper_jobs(reader, guard, 0);
        *n = ahead.n;
        *read_errno = ahead.read_errno;
        buffer = ahead.buffer;
    } else {
        // Not the buffer a stale read-ahead may still be filling.
        buffer = ahead.buffer == download_buffers[0] ? download_buffers[1] : download_buffers[0];
        guard.unlock();
        *n = read(chunk.fd, buffer, chunk_length(chunk));
        *read_errno = errno;
        guard.lock();
    }
    // A read-ahead still under way is the reader's until it is done; its download or offset never
    // matches a later chunk.
    if (reader.jobs == 0) ahead.valid = false;
    guard.unlock();
    leave_storage_io(download_slot);
    return buffer;
}

// Asks the reader for the chunk that follows `total` bytes of the held download, into the buffer that
// is not `sending`; nothing when the reader is still busy with a chunk no download wants any more.
static void read_next_ahead(const download_chunk& chunk, uint64_t total, const uint8_t* sending) {
    std::lock_guard guard(reader.lock);
    if (!reader.made || reader.jobs != 0) return;
    // The image stays open while it is held.
    int fd = dup(chunk.fd);
    if (fd < 0) return;
    ahead.fd = fd;
    ahead.buffer = sending == download_buffers[0] ? download_buffers[1] : download_buffers[0];
    ahead.length = chunk_length(
        {.fd = chunk.fd, .download = chunk.download, .read_size = chunk.read_size, .bytes_read = total});
    ahead.download = chunk.download;
    ahead.offset = total;
    ahead.valid = false;
    hand_over_job(reader);
}

// Reads one chunk of the held download and sends it.
static chunk_outcome send_chunk(const download_chunk& chunk) {
    ssize_t n;
    int read_errno;
    const uint8_t* buffer = read_chunk(chunk, &n, &read_errno);
    uint64_t total = 0;
    if (!count_download_chunk(n, &total)) return ENDED; // replaced: this chunk is never sent
    if (n <= 0) {
        errno = read_errno;
        fprintf(stderr, "End of file or read error %d(%m)\n", static_cast<int>(n));
        // The end of a whole image is the host's to find (a short packet, or a quiet link).
        bool whole_image_ended = n == 0 && chunk.read_size == 0;
        return !whole_image_ended && ends_in_whole_packets(total) ? CUT : ENDED;
    }
    bool goes_on = chunk.read_size == 0 || total != chunk.read_size;
    log_chunk(buffer, n, total);
    // Refused when stop is raised or the download was replaced: the chunk is not sent, so the
    // download cannot go on.
    if (!enter_endpoint_io(download_slot)) return ENDED;
    // Only for a download that goes on: a stopped worker leaves its reader idle.
    if (goes_on) read_next_ahead(chunk, total, buffer);
    ssize_t written = write_all(thread_args.fd_in.load(), buffer, n, "to usb");
    leave_endpoint_io(download_slot);
    if (written == -1) {
        fprintf(stderr, "write to usb failed\n");
        return CUT;
    }
    if (!goes_on) {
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
        [[maybe_unused]] ssize_t sent = write(thread_args.fd_in.load(), download_buffers[0], 0);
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

static bool download_given_up() {
    std::lock_guard guard(download_slot.lock);
    return download_slot.retired || thread_args.stop.load();
}

// Before a download's first read: the image is read only once every chunk the upload worker has
// received is stored, so a host that reads back right after the end of its upload finds all of it.
// Storage work: the wait ends as well when the download is replaced or stop is raised.
static void wait_for_upload_stored() {
    enter_storage_io(download_slot);
    wait_upload_stored(-1, download_given_up);
    leave_storage_io(download_slot);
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
        if (chunk.bytes_read == 0) wait_for_upload_stored();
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
    start_helper(reader, read_ahead);
    while (begin_run(download_slot)) {
        fprintf(stderr, "Starting TX thread\n");
        send_downloads(args);
        fprintf(stderr, " TX Thread exiting\n");
        end_run(download_slot);
    }
    end_helper(reader);
    end_worker(download_slot);
    return nullptr;
}
