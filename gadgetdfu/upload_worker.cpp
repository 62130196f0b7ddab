// The upload worker: reads the host's bulk OUT data and writes it into the published firmware image,
// or drops it while no upload is open. A writer thread of its own writes and flushes each chunk while
// the worker reads the next ones. Owns the two 1 MiB upload buffers and the writer.
#include "upload_worker.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "image_slot.h"
#include "pelko_protocol.h"
#include "storage_helper.h"
#include "transfer_channel.h"
#include "upload_outcome.h"

static constexpr size_t UPLOAD_BUFFER_SIZE = PELKO_UPLOAD_CHUNK;
static constexpr suseconds_t SELECT_TIMEOUT_US = 10000;
static constexpr useconds_t READ_ERROR_PAUSE_US = 1000;

static constexpr unsigned UPLOAD_BUFFERS = 2;

alignas(PAGE_SIZE_ALIGNMENT) static uint8_t upload_buffers[UPLOAD_BUFFERS][UPLOAD_BUFFER_SIZE];

// The writer: writes and flushes the chunks handed over, one after the other in their order, each
// through a duplicate of the image descriptor of its own, so that a replaced or withdrawn upload closes
// its image at any time without waiting for it. A chunk waits in its buffer until the writer takes it:
// the worker hands a full chunk over at once and waits only for a buffer to read into, so the writer
// goes from one chunk's flush straight to the next chunk's write. Fields under writer.lock.
struct chunk_record {
    int fd = -1;
    const uint8_t* buffer = nullptr;
    ssize_t n = 0;
    unsigned upload = 0; // upload_slot.opened of the upload the chunk belongs to
};

static storage_helper writer;
// The chunks handed over and not stored are the last writer.jobs of chunks_handed; chunk k is read
// into the buffer and kept in the record of number k modulo UPLOAD_BUFFERS. Only the worker changes
// chunks_handed.
static chunk_record chunks[UPLOAD_BUFFERS];
static unsigned chunks_handed = 0;
static bool write_failed = false;  // a chunk of `failed_upload` could not be stored
static unsigned failed_upload = 0; // the upload that can no longer be trusted: its later chunks go nowhere

// A block device takes a chunk that starts and ends on a page boundary straight from the buffer
// (O_DIRECT): no copy into the page cache, and the device works on the chunk while it is written
// instead of only at the flush. Returns the bytes written that way; 0 for any other image or chunk,
// and where the device refuses, so that the rest goes through the page cache as usual.
static ssize_t write_direct(int image, const uint8_t* buffer, ssize_t n) {
    struct stat image_stat;
    if (n % PAGE_SIZE_ALIGNMENT != 0 || fstat(image, &image_stat) != 0 || !S_ISBLK(image_stat.st_mode))
        return 0;
    off_t at = lseek(image, 0, SEEK_CUR);
    int flags = fcntl(image, F_GETFL);
    if (at < 0 || at % PAGE_SIZE_ALIGNMENT != 0 || flags < 0 || fcntl(image, F_SETFL, flags | O_DIRECT) != 0)
        return 0;
    ssize_t written = write_once(image, buffer, n, "to disk");
    fcntl(image, F_SETFL, flags);
    return std::max<ssize_t>(written, 0);
}

// Writes and flushes one chunk. False when the storage refused it.
static bool store_chunk(int image, const uint8_t* buffer, ssize_t n) {
    printf("RX Thread writing to disk: %d\n", static_cast<int>(n));
    ssize_t direct = write_direct(image, buffer, n);
    ssize_t rest = write_all(image, buffer + direct, n - direct, "to disk");
    ssize_t write_res = rest == -1 ? -1 : direct + rest;
    printf("RX Thread write to disk done %d\n", static_cast<int>(write_res));
    if (write_res == -1) {
        int write_errno = errno;
        fprintf(stderr, "write error\n");
        errno = write_errno;
        return false;
    }
    printf("Write status %d (%m)\n", static_cast<int>(write_res));
    if (fsync(image) != 0) {
        // The storage refused the data: the upload cannot be trusted any more.
        int flush_errno = errno;
        fprintf(stderr, "Flush to storage failed (%m)\n");
        errno = flush_errno;
        return false;
    }
    return true;
}

// Under writer.lock: a chunk of `upload` could not be stored, as far as the writer has come.
static bool upload_failed(unsigned upload) {
    return write_failed && failed_upload == upload;
}

static void store_oldest_chunk() {
    chunk_record chunk;
    bool skip;
    {
        std::lock_guard guard(writer.lock);
        chunk = chunks[(chunks_handed - writer.jobs) % UPLOAD_BUFFERS];
        skip = upload_failed(chunk.upload);
    }
    if (!skip) {
        if (store_chunk(chunk.fd, chunk.buffer, chunk.n)) {
            note_chunk_stored(chunk.upload, chunk.n);
        } else {
            note_upload_failed(chunk.upload, errno);
            std::lock_guard guard(writer.lock);
            write_failed = true;
            failed_upload = chunk.upload;
        }
    }
    close(chunk.fd);
    count_chunk_stored();
}

// Waits, as storage I/O, until the writer holds at most `at_most` chunks: with 0, until every chunk
// handed over is written and flushed; with UPLOAD_BUFFERS - 1, until a buffer is free for the next read
// (the oldest chunk's). True when a chunk of `upload` could not be stored so far. `work` names the wait
// in the slot's phase.
static bool wait_for_writer(unsigned at_most, unsigned upload, worker_phase work = WORKER_STORAGE_IO) {
    enter_storage_io(upload_slot, work);
    bool failed;
    {
        std::unique_lock guard(writer.lock);
        wait_helper_jobs(writer, guard, at_most);
        failed = upload_failed(upload);
    }
    leave_storage_io(upload_slot);
    return failed;
}

// Hands a chunk of the held image over to the writer (which has a free record: see wait_for_writer),
// or, without a writer thread, stores it now. False when the storage refused it.
static bool hand_over_chunk(int image, unsigned upload, const uint8_t* buffer, ssize_t n) {
    int fd = -1;
    {
        std::lock_guard guard(writer.lock);
        // The image stays open while it is held.
        if (writer.made) fd = dup(image);
        if (fd >= 0) {
            chunks[chunks_handed++ % UPLOAD_BUFFERS] = {.fd = fd, .buffer = buffer, .n = n, .upload = upload};
            hand_over_job(writer);
            return true;
        }
    }
    enter_storage_io(upload_slot);
    bool stored = store_chunk(image, buffer, n);
    if (stored)
        note_chunk_stored(upload, n);
    else
        note_upload_failed(upload, errno);
    leave_storage_io(upload_slot);
    count_chunk_stored();
    return stored;
}

// select on the endpoint file alone, 10 ms at most. A descriptor that an fd_set cannot hold fails
// like select itself.
static int wait_readable(int endpoint) {
    if (endpoint <= 0 || endpoint >= FD_SETSIZE) {
        errno = EBADF;
        return -1;
    }
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(endpoint, &read_set);
    timeval timeout = {0, SELECT_TIMEOUT_US};
    return select(endpoint + 1, &read_set, nullptr, nullptr, &timeout);
}

// What one read does to the held upload.
enum read_effect {
    NOTHING_STORED,   // no upload held, or a read error: the upload goes on
    CHUNK_QUEUED,     // a full chunk went to the writer: the next read follows at once
    LAST_DATA_QUEUED, // a shorter one (the host's last data, so far): stored before the next read
    UPLOAD_CLOSED,    // the host's zero-length packet
    WRITE_REFUSED,    // the upload's data can no longer be stored
};

// Logs one read of n bytes into `buffer`, taken while `image` was the held upload (0: none) named
// `upload`, and hands its data to the writer.
static read_effect hand_over_read(int image, unsigned upload, const uint8_t* buffer, ssize_t n) {
    if (image <= 0) {
        puts("No output file, ignore these bytes. Keep reading to empty the buffer.");
        return NOTHING_STORED;
    }
    if (n < 0) {
        fprintf(stderr, "Read error from usb %d(%m)\n", static_cast<int>(n));
        usleep(READ_ERROR_PAUSE_US);
        return NOTHING_STORED;
    }
    if (n == 0) {
        puts("RX Thread read 0 bytes from usb");
        note_upload_closing(upload);
        return UPLOAD_CLOSED;
    }
    printf("Read %d bytes from USB\n", static_cast<int>(n));
    note_chunk_received(upload, n);
    // A chunk that follows one the storage refused goes nowhere.
    bool failed;
    {
        std::lock_guard guard(writer.lock);
        failed = upload_failed(upload);
    }
    if (failed) {
        count_chunk_stored(); // given up
        return WRITE_REFUSED;
    }
    if (!hand_over_chunk(image, upload, buffer, n)) return WRITE_REFUSED;
    return static_cast<size_t>(n) < UPLOAD_BUFFER_SIZE ? LAST_DATA_QUEUED : CHUNK_QUEUED;
}

// Waits for the writer where the read calls for it: after the host's last data or its closing packet,
// every chunk handed over is stored before the worker reads again, so the host's next transfer
// completes only after the flush. Returns whether the upload has ended, to be flushed, closed and
// withdrawn.
static bool upload_ends_after(read_effect effect, unsigned upload) {
    switch (effect) {
    case LAST_DATA_QUEUED:
        return wait_for_writer(0, upload);
    case UPLOAD_CLOSED:
        wait_for_writer(0, upload, WORKER_DRAINING);
        return true;
    case WRITE_REFUSED:
        return true;
    case NOTHING_STORED:
    case CHUNK_QUEUED:
        break;
    }
    return false;
}

// One run, from a start until stop is raised (or select fails).
static void receive_uploads(io_thread_args* args) {
    for (;;) {
        wait_for_writer(UPLOAD_BUFFERS - 1, 0);
        if (!enter_endpoint_io(upload_slot)) return;
        // Taken before the read: data that arrives after a replacement interrupts the read and goes
        // to the new image, data read before it to the old one.
        unsigned upload;
        int image = take_upload(&upload);
        int endpoint = args->fd_out.load();
        uint8_t* buffer = upload_buffers[chunks_handed % UPLOAD_BUFFERS];
        memset(buffer, 0, UPLOAD_BUFFER_SIZE);
        puts("RX Thread waiting for data from usb");
        int ready = wait_readable(endpoint);
        int select_errno = errno;
        printf("RX Thread got data from usb: %d\n", ready);
        if (ready <= 0) {
            leave_endpoint_io(upload_slot);
            release_image(upload_slot, false);
            if (ready == 0 || select_errno == EINTR) continue;
            fprintf(stderr, "rx select error!\n");
            return;
        }
        puts("RX Thread read data from usb");
        ssize_t n = read(endpoint, buffer, UPLOAD_BUFFER_SIZE);
        int read_errno = errno;
        printf("RX Thread read data done from usb: %d\n", static_cast<int>(n));
        if (n < 0 && read_errno == EINTR) {
            // The daemon itself cut the read short, and the kernel drops what it had taken.
            leave_interrupted_read();
            continue;
        }
        leave_upload_read(n);
        errno = read_errno;
        bool ended = upload_ends_after(hand_over_read(image, upload, buffer, n), upload);
        release_image(upload_slot, ended);
        if (ended) note_upload_released(upload);
    }
}

void* rx_thread(void* arg) {
    io_thread_args* args = static_cast<io_thread_args*>(arg);
    pthread_setname_np(pthread_self(), "pelko-upload");
    start_helper(writer, store_oldest_chunk);
    while (begin_run(upload_slot)) {
        fprintf(stderr, "Starting RX thread: %d\n", static_cast<int>(args->stop.load()));
        receive_uploads(args);
        puts("RX Thread exiting");
        fprintf(stderr, " RX Thread exiting\n");
        end_run(upload_slot);
    }
    end_helper(writer);
    end_worker(upload_slot);
    return nullptr;
}
