// The upload worker: reads the host's bulk OUT data and writes it into the published firmware image,
// or drops it while no upload is open. A sparse upload's stream is parsed here into the writes its
// extents ask for. A writer thread of its own writes and flushes each chunk while the worker reads the
// next ones. Owns the two 1 MiB upload buffers, the writer, the parse of the sparse upload and the page
// of it held back for the next transfer.
#include "upload_worker.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "extent_stream.h"
#include "image_slot.h"
#include "pelko_protocol.h"
#include "storage_helper.h"
#include "transfer_channel.h"
#include "upload_outcome.h"

static constexpr size_t UPLOAD_BUFFER_SIZE = PELKO_UPLOAD_CHUNK;
static constexpr suseconds_t SELECT_TIMEOUT_US = 10000;
static constexpr useconds_t READ_ERROR_PAUSE_US = 1000;

static constexpr unsigned UPLOAD_BUFFERS = 2;

// Each transfer is read into a buffer after a page of room, where the sparse write held back from the
// transfer before goes, just ahead of the bytes that continue it.
alignas(PAGE_SIZE_ALIGNMENT) static uint8_t
    upload_buffers[UPLOAD_BUFFERS][PAGE_SIZE_ALIGNMENT + UPLOAD_BUFFER_SIZE];
// The writer's copy of a sparse write's whole pages: extent data lies at any address in its buffer.
alignas(PAGE_SIZE_ALIGNMENT) static uint8_t direct_buffer[PAGE_SIZE_ALIGNMENT + UPLOAD_BUFFER_SIZE];

// One write a sparse upload's stream asks for: data whose bytes lie in the chunk's buffer, or a fill
// (no bytes) of its pattern.
struct extent_write {
    uint64_t offset;
    const uint8_t* bytes;
    uint64_t length;
    uint8_t pattern[PELKO_FILL_PATTERN_BYTES] = {};
};

// The writer: writes and flushes the chunks handed over, one after the other in their order, each
// through a duplicate of the image descriptor of its own, so that a replaced or withdrawn upload closes
// its image at any time without waiting for it. A chunk waits in its buffer until the writer takes it:
// the worker hands a full chunk over at once and waits only for a buffer to read into, so the writer
// goes from one chunk's flush straight to the next chunk's write. Fields under writer.lock.
struct chunk_record {
    int fd = -1;
    const uint8_t* buffer = nullptr;
    int64_t n = 0;
    unsigned upload = 0; // upload_slot.opened of the upload the chunk belongs to
    // A sparse upload's chunk: its writes (n is their data bytes), not the buffer at the position.
    const std::vector<extent_write>* writes = nullptr;
    bool took_held = false; // its first write took the held page back: stored, both count as stored
};

// The end of a sparse write that stops inside a page while its extent goes on in the next transfer is
// held back and written with the bytes that continue it, so that between an extent's head and tail
// only whole pages are written (a partial page of a block device is read before it is written, and
// each chunk's flush writes it once more). Meanwhile it counts as an unstored chunk, and when no chunk
// follows soon the writer writes it alone (its idle work): every byte received is still stored.
struct held_page {
    bool held = false;
    int fd = -1; // a duplicate of the image descriptor
    unsigned upload = 0;
    uint64_t offset = 0;
    size_t length = 0;
    uint8_t bytes[PAGE_SIZE_ALIGNMENT];
};

static storage_helper writer;
// The chunks handed over and not stored are the last writer.jobs of chunks_handed; chunk k is read
// into the buffer and kept in the record of number k modulo UPLOAD_BUFFERS, a sparse chunk's writes
// in the list of that number. Only the worker changes chunks_handed.
static chunk_record chunks[UPLOAD_BUFFERS];
static std::vector<extent_write> extent_writes[UPLOAD_BUFFERS];
static unsigned chunks_handed = 0;
static bool write_failed = false;  // a chunk of `failed_upload` could not be stored
static unsigned failed_upload = 0; // the upload that can no longer be trusted: its later chunks go nowhere
static held_page held_back;        // one at a time

// The worker's parse of the latest sparse upload it read for, and the extents written so far.
static extent_stream sparse_stream;
static unsigned sparse_upload = 0;
static std::vector<flash_extent> sparse_extents;

static bool is_block_device(int image) {
    struct stat image_stat;
    return fstat(image, &image_stat) == 0 && S_ISBLK(image_stat.st_mode);
}

// Runs `write` with O_DIRECT set on the image, which a block device takes for whole pages straight
// from a page-aligned buffer: no copy into the page cache, and the device works on the data while it
// is written instead of only at the flush. Returns the bytes written that way; 0 where the device
// refuses the flag or the write, so that the caller writes them through the page cache as usual.
template <typename Write> static ssize_t with_direct(int image, Write write) {
    int flags = fcntl(image, F_GETFL);
    if (flags < 0 || fcntl(image, F_SETFL, flags | O_DIRECT) != 0) return 0;
    ssize_t written = write();
    fcntl(image, F_SETFL, flags);
    return std::max<ssize_t>(written, 0);
}

// A chunk that starts and ends on a page boundary of a block device goes straight from the buffer.
static ssize_t write_direct(int image, const uint8_t* buffer, ssize_t n) {
    if (n % PAGE_SIZE_ALIGNMENT != 0 || !is_block_device(image)) return 0;
    off_t at = lseek(image, 0, SEEK_CUR);
    if (at < 0 || at % PAGE_SIZE_ALIGNMENT != 0) return 0;
    return with_direct(image, [&] { return write_once(image, buffer, n, "to disk"); });
}

// pwrite until all `length` bytes are at `offset`: `length`, or -1 (errno kept) when the storage
// refuses them.
static ssize_t pwrite_all(int image, const uint8_t* bytes, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite(image, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(length);
}

// One write of a sparse upload's data. On a block device its whole pages go direct from a page-aligned
// copy (or from the bytes themselves where they lie on a page); the head and tail around them, and
// everything elsewhere, through the page cache.
static ssize_t write_extent(int image, bool block_device, const extent_write& write) {
    const size_t length = static_cast<size_t>(write.length);
    const size_t head = static_cast<size_t>(std::min<uint64_t>(
        length, (PAGE_SIZE_ALIGNMENT - write.offset % PAGE_SIZE_ALIGNMENT) % PAGE_SIZE_ALIGNMENT));
    const size_t pages = block_device ? (length - head) / PAGE_SIZE_ALIGNMENT * PAGE_SIZE_ALIGNMENT : 0;
    if (pwrite_all(image, write.bytes, head, write.offset) < 0) return -1;
    size_t direct = 0;
    if (pages > 0) {
        const uint8_t* aligned = write.bytes + head;
        if (reinterpret_cast<uintptr_t>(aligned) % PAGE_SIZE_ALIGNMENT != 0) {
            memcpy(direct_buffer, aligned, pages);
            aligned = direct_buffer;
        }
        direct = static_cast<size_t>(
            with_direct(image, [&] { return pwrite_all(image, aligned, pages, write.offset + head); }));
    }
    const size_t rest = head + direct; // pages the device refused directly go through the cache
    if (pwrite_all(image, write.bytes + rest, length - rest, write.offset + rest) < 0) return -1;
    return static_cast<ssize_t>(length);
}

// A fill, written piece by piece as data from the pattern laid out in the direct buffer: each piece's
// whole pages start on the buffer's second page, so they go direct without a copy.
static ssize_t write_fill(int image, bool block_device, const extent_write& fill) {
    for (uint64_t done = 0; done < fill.length;) {
        const uint64_t at = fill.offset + done;
        const size_t head =
            static_cast<size_t>((PAGE_SIZE_ALIGNMENT - at % PAGE_SIZE_ALIGNMENT) % PAGE_SIZE_ALIGNMENT);
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(fill.length - done, UPLOAD_BUFFER_SIZE));
        uint8_t* bytes = direct_buffer + PAGE_SIZE_ALIGNMENT - head;
        for (size_t i = 0; i < piece; ++i)
            bytes[i] = fill.pattern[(done + i) % PELKO_FILL_PATTERN_BYTES];
        if (write_extent(image, block_device, {at, bytes, piece}) < 0) return -1;
        done += piece;
    }
    return 0;
}

// Writes a chunk's bytes: at the image's position, or a sparse chunk's writes at their offsets.
// The bytes written, or -1 (errno kept).
static int64_t write_chunk(const chunk_record& chunk) {
    if (!chunk.writes) {
        const auto n = static_cast<ssize_t>(chunk.n);
        ssize_t direct = write_direct(chunk.fd, chunk.buffer, n);
        ssize_t rest = write_all(chunk.fd, chunk.buffer + direct, n - direct, "to disk");
        return rest == -1 ? -1 : direct + rest;
    }
    bool block_device = is_block_device(chunk.fd);
    for (const extent_write& write : *chunk.writes)
        if ((write.bytes ? write_extent(chunk.fd, block_device, write)
                         : write_fill(chunk.fd, block_device, write)) < 0)
            return -1;
    return chunk.n;
}

// Writes and flushes one chunk. False when the storage refused it.
static bool store_chunk(const chunk_record& chunk) {
    printf("RX Thread writing to disk: %d\n", static_cast<int>(chunk.n));
    int64_t write_res = write_chunk(chunk);
    printf("RX Thread write to disk done %d\n", static_cast<int>(write_res));
    if (write_res == -1) {
        int write_errno = errno;
        fprintf(stderr, "write error\n");
        errno = write_errno;
        return false;
    }
    printf("Write status %d (%m)\n", static_cast<int>(write_res));
    if (fsync(chunk.fd) != 0) {
        // The storage refused the data: the upload cannot be trusted any more.
        int flush_errno = errno;
        fprintf(stderr, "Flush to storage failed (%m)\n");
        errno = flush_errno;
        return false;
    }
    return true;
}

// Stores a chunk and notes the result in the upload outcome. False when the storage refused it.
static bool store_and_note(const chunk_record& chunk) {
    bool stored = store_chunk(chunk);
    if (stored)
        note_chunk_stored(chunk.upload, chunk.n);
    else
        note_upload_failed(chunk.upload, errno);
    return stored;
}

// Under writer.lock: a chunk of `upload` could not be stored, as far as the writer has come.
static bool upload_failed(unsigned upload) {
    return write_failed && failed_upload == upload;
}

// The writer's part once it has taken `chunk`: stores it unless `skip`, then lets it go.
static void store_taken_chunk(const chunk_record& chunk, bool skip) {
    if (!skip && !store_and_note(chunk)) {
        std::lock_guard guard(writer.lock);
        write_failed = true;
        failed_upload = chunk.upload;
    }
    close(chunk.fd);
    count_chunk_stored();
    if (chunk.took_held) count_chunk_stored();
}

static void store_oldest_chunk() {
    chunk_record chunk;
    bool skip;
    {
        std::lock_guard guard(writer.lock);
        chunk = chunks[(chunks_handed - writer.jobs) % UPLOAD_BUFFERS];
        skip = upload_failed(chunk.upload);
    }
    store_taken_chunk(chunk, skip);
}

// The writer's idle work: the held page that no chunk took back, written alone.
static void store_held_page() {
    held_page page;
    bool skip;
    {
        std::lock_guard guard(writer.lock);
        if (!held_back.held) return;
        page = held_back;
        held_back.held = false;
        skip = upload_failed(page.upload);
    }
    const std::vector<extent_write> writes = {{page.offset, page.bytes, page.length}};
    store_taken_chunk(
        {.fd = page.fd, .n = static_cast<ssize_t>(page.length), .upload = page.upload, .writes = &writes},
        skip);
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
static bool hand_over_chunk(int image, chunk_record chunk) {
    {
        std::lock_guard guard(writer.lock);
        // The image stays open while it is held.
        chunk.fd = writer.made ? dup(image) : -1;
        if (chunk.fd >= 0) {
            chunks[chunks_handed++ % UPLOAD_BUFFERS] = chunk;
            hand_over_job(writer);
            return true;
        }
    }
    chunk.fd = image;
    enter_storage_io(upload_slot);
    bool stored = store_and_note(chunk);
    leave_storage_io(upload_slot);
    count_chunk_stored();
    return stored;
}

// The parse of the sparse upload `held`, started afresh for each upload.
static extent_stream* sparse_stream_of(const held_upload& held) {
    if (sparse_upload != held.upload) {
        start_extent_stream(&sparse_stream, held.flash_size, held.named);
        sparse_extents.clear();
        sparse_upload = held.upload;
    }
    return &sparse_stream;
}

// Parses the `n` bytes of `buffer` of the sparse upload `held` into `writes` and notes the extents
// they write (or, of a range list, the ranges it names). Returns their data bytes and fill lengths. On
// a refusal the writes before it stay, and none after it.
static int64_t parse_transfer(const held_upload& held, const uint8_t* buffer, size_t n,
                              std::vector<extent_write>* writes) {
    extent_stream* stream = sparse_stream_of(held);
    writes->clear();
    int64_t data = 0;
    for (size_t at = 0;;) {
        extent_step step = next_extent_step(stream, buffer + at, n - at);
        at += step.consumed;
        if (step.kind == extent_step_kind::name) {
            sparse_extents.push_back({step.offset, step.length}); // each range bound on its own
            continue;
        }
        if (step.kind == extent_step_kind::fill) {
            writes->push_back({step.offset, nullptr, step.length});
            memcpy(writes->back().pattern, step.bytes, PELKO_FILL_PATTERN_BYTES);
        } else if (step.kind == extent_step_kind::write) {
            writes->push_back({step.offset, step.bytes, step.length});
        } else {
            return data;
        }
        data += static_cast<int64_t>(step.length);
        // An extent's data may come in several writes, and one may begin where the one before ends:
        // either way its bytes continue the last range, which the digest hashes the same.
        if (!sparse_extents.empty() &&
            sparse_extents.back().offset + sparse_extents.back().length == step.offset)
            sparse_extents.back().length += step.length;
        else
            sparse_extents.push_back({step.offset, step.length});
    }
}

// Takes the page held back for `upload` back when `first`, a write that starts a transfer's data in
// its buffer, continues it: its bytes go into the room before `first`'s, which now writes them too.
static bool take_held_page(unsigned upload, extent_write* first) {
    int fd;
    {
        std::lock_guard guard(writer.lock);
        if (!held_back.held || held_back.upload != upload ||
            held_back.offset + held_back.length != first->offset)
            return false;
        uint8_t* room = const_cast<uint8_t*>(first->bytes) - held_back.length;
        memcpy(room, held_back.bytes, held_back.length);
        *first = {held_back.offset, room, first->length + held_back.length};
        held_back.held = false;
        writer.idle_due = false;
        fd = held_back.fd;
    }
    close(fd);
    return true;
}

// Holds the end of `last` back when it stops inside a page (its extent goes on in the next transfer).
static void hold_back_page_end(const held_upload& held, extent_write* last) {
    const uint64_t end = last->offset + last->length;
    const uint64_t from = std::max(last->offset, end / PAGE_SIZE_ALIGNMENT * PAGE_SIZE_ALIGNMENT);
    if (from == end) return;
    {
        // Without a writer thread nobody would write it; and an older upload's is still to be written.
        std::lock_guard guard(writer.lock);
        if (!writer.made || held_back.held) return;
    }
    int fd = dup(held.fd);
    if (fd < 0) return;
    count_chunk_held(); // before it leaves the write: no drain may find it counted nowhere
    std::lock_guard guard(writer.lock);
    held_back.held = true;
    held_back.fd = fd;
    held_back.upload = held.upload;
    held_back.offset = from;
    held_back.length = static_cast<size_t>(end - from);
    memcpy(held_back.bytes, last->bytes + (from - last->offset), held_back.length);
    last->length -= held_back.length;
    leave_idle_work(writer);
}

// Lines the writes of a sparse chunk read into `buffer` up with pages: the first takes the page held
// back from the transfer before (then `took_held`), the last holds its end back while its extent goes
// on. Returns the data bytes the chunk writes.
static int64_t line_up_with_pages(const held_upload& held, const uint8_t* buffer,
                                  std::vector<extent_write>& writes, bool* took_held) {
    if (!writes.empty() && writes.front().bytes == buffer)
        *took_held = take_held_page(held.upload, &writes.front());
    // Only the extent still receiving data goes on: an extent whose header alone came is not written
    // yet, and a fill is written whole.
    if (!writes.empty() && writes.back().bytes && sparse_stream.phase == extent_phase::data &&
        writes.back().offset + writes.back().length == sparse_stream.offset) {
        hold_back_page_end(held, &writes.back());
        if (writes.back().length == 0) writes.pop_back();
    }
    int64_t data = 0;
    for (const extent_write& write : writes)
        data += static_cast<int64_t>(write.length);
    return data;
}

// The stream of `held` ended inside an extent: the page held back from it is written before the
// upload is withdrawn.
static void store_held_page_now(const held_upload& held, uint8_t* buffer) {
    std::vector<extent_write>* writes = &extent_writes[chunks_handed % UPLOAD_BUFFERS];
    *writes = {{sparse_stream.offset, buffer, 0}};
    chunk_record chunk = {.buffer = buffer, .upload = held.upload, .writes = writes};
    if (!take_held_page(held.upload, &writes->front())) return;
    chunk.n = static_cast<ssize_t>(writes->front().length);
    chunk.took_held = true;
    count_chunk_held(); // the chunk's own count, which no read made
    hand_over_chunk(held.fd, chunk);
}

// A sparse upload whose stream broke a rule ends here: its log line, and the outcome names the rule.
static void refuse_sparse_upload(unsigned upload) {
    fprintf(stderr, "%s\n", sparse_stream.reason);
    note_upload_refused(upload, sparse_stream.error);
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
    STREAM_REFUSED,   // a sparse upload's stream broke a rule: its writes before that are queued
};

// Hands the data of a read of `n` (> 0) bytes of the held upload to the writer: the whole chunk, or
// the writes a sparse upload's extents ask for.
static read_effect hand_over_data(const held_upload& held, const uint8_t* buffer, ssize_t n) {
    chunk_record chunk = {.buffer = buffer, .n = n, .upload = held.upload};
    std::vector<extent_write>* writes =
        held.sparse ? &extent_writes[chunks_handed % UPLOAD_BUFFERS] : nullptr;
    if (writes) {
        chunk.n = parse_transfer(held, buffer, static_cast<size_t>(n), writes);
        chunk.writes = writes;
    }
    note_chunk_received(held.upload, chunk.n);
    const bool refused = held.sparse && sparse_stream.phase == extent_phase::refused;
    // A chunk that follows one the storage refused goes nowhere (nor does a page held back for it).
    bool failed;
    {
        std::lock_guard guard(writer.lock);
        failed = upload_failed(held.upload);
    }
    if (!failed && writes) chunk.n = line_up_with_pages(held, buffer, *writes, &chunk.took_held);
    if (failed || (chunk.writes && chunk.writes->empty())) {
        count_chunk_stored();                      // given up, or nothing to write
        if (chunk.took_held) count_chunk_stored(); // held back once more
        if (failed) return WRITE_REFUSED;
    } else if (!hand_over_chunk(held.fd, chunk)) {
        return WRITE_REFUSED;
    }
    if (refused) return STREAM_REFUSED;
    return static_cast<size_t>(n) < UPLOAD_BUFFER_SIZE ? LAST_DATA_QUEUED : CHUNK_QUEUED;
}

// Logs one read of n bytes into `buffer`, taken while `held` was the held upload, and hands its data
// to the writer.
static read_effect hand_over_read(const held_upload& held, uint8_t* buffer, ssize_t n) {
    if (held.fd <= 0) {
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
        // A sparse upload closes only after its end header.
        if (held.sparse && finish_extent_stream(sparse_stream_of(held)) != 0) {
            store_held_page_now(held, buffer);
            return STREAM_REFUSED;
        }
        note_upload_closing(held.upload);
        return UPLOAD_CLOSED;
    }
    printf("Read %d bytes from USB\n", static_cast<int>(n));
    return hand_over_data(held, buffer, n);
}

// Waits for the writer where the read calls for it: after the host's last data or its closing packet,
// every chunk handed over is stored before the worker reads again, so the host's next transfer
// completes only after the flush. Returns whether the upload has ended, to be flushed, closed and
// withdrawn.
static bool upload_ends_after(read_effect effect, const held_upload& held) {
    switch (effect) {
    case LAST_DATA_QUEUED:
        return wait_for_writer(0, held.upload);
    case UPLOAD_CLOSED:
        wait_for_writer(0, held.upload, WORKER_DRAINING);
        // The extents the digest of a stored sparse upload covers.
        if (held.sparse) note_upload_extents(held.upload, std::move(sparse_extents));
        return true;
    case STREAM_REFUSED:
        // Withdrawn once the writes before the refusal are stored: the outcome is final then.
        wait_for_writer(0, held.upload);
        refuse_sparse_upload(held.upload);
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
        held_upload held = take_upload();
        int endpoint = args->fd_out.load();
        uint8_t* buffer = upload_buffers[chunks_handed % UPLOAD_BUFFERS] + PAGE_SIZE_ALIGNMENT;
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
        bool ended = upload_ends_after(hand_over_read(held, buffer, n), held);
        int flush_error = release_image(upload_slot, ended);
        if (flush_error != 0) {
            errno = flush_error;
            fprintf(stderr, "Flush to storage failed (%m)\n");
            note_upload_failed(held.upload, flush_error);
        }
        if (ended) note_upload_released(held.upload);
    }
}

void* rx_thread(void* arg) {
    io_thread_args* args = static_cast<io_thread_args*>(arg);
    pthread_setname_np(pthread_self(), "pelko-upload");
    start_helper(writer, store_oldest_chunk, store_held_page);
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
