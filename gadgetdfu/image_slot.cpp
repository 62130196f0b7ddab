#include "image_slot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "board_paths.h"
#include "probes.h"
#include "transfer_channel.h"
#include "upload_outcome.h"
#include "worker_signals.h"

image_slot upload_slot{.published = &fdFirmware};
image_slot download_slot{.published = &fdRFirmware};

static constexpr useconds_t INTERRUPT_REPEAT_US = 1000;
// How often wait_upload_stored asks its give_up and looks at the clock.
static constexpr std::chrono::milliseconds STORED_WAIT_POLL{5};

// Under the slot's lock. A descriptor the worker holds stays open until it lets go of it, so its
// number cannot be handed to another file while the worker may still use it.
static void retire_published(image_slot& slot, int published) {
    if (slot.held == published)
        slot.retired = true;
    else
        close(published);
}

// Under the slot's lock: gives up the published image, if any, and opens the image again at 0.
static int reopen_image(image_slot& slot, const char* still_open_line, const char* opening_line, int flags) {
    int old = slot.published->load();
    if (old > 0) {
        // An upload that drains was ended by the host: only an upload left open is worth the line.
        if (!(slot.phase == WORKER_DRAINING && slot.held == old)) fputs(still_open_line, stderr);
        retire_published(slot, old);
    }
    fputs(opening_line, stderr);
    int fd = open(board_paths.firmware, flags);
    if (fd > 0) lseek(fd, 0, SEEK_SET);
    return fd;
}

// A sparse upload's extents are checked against the flash: an image whose flash size is unknown is
// closed again, and the upload fails with the errno of the size query.
static int flash_size_for_sparse(int fd, uint64_t* flash_size) {
    int error = image_flash_size(fd, flash_size);
    if (error == 0) return fd;
    fprintf(stderr, "Sparse upload: the flash size is unknown (%s)\n", strerror(error));
    close(fd);
    errno = error;
    return -1;
}

void open_upload(upload_kind kind) {
    {
        std::lock_guard guard(upload_slot.lock);
        const bool sparse = kind != upload_kind::plain, named = kind == upload_kind::named_ranges;
        int fd = reopen_image(upload_slot, "Block device still open for writing, close it first!\n",
                              named ? "Opening blockdevice for a range list... \n"
                                    : "Opening blockdevice for writing... \n",
                              named ? O_RDONLY : O_WRONLY);
        upload_slot.sparse = sparse;
        upload_slot.named = named;
        upload_slot.flash_size = 0;
        if (sparse && fd > 0) fd = flash_size_for_sparse(fd, &upload_slot.flash_size);
        upload_slot.opened++;
        note_upload_opened(upload_slot.opened, fd, errno, sparse);
        fdFirmware.store(fd, std::memory_order_release);
    }
    // A read made while the old upload (or none) was published would hand the host's next data to it.
    interrupt_worker(upload_slot, LEFT_STALE_IO);
}

void open_download(uint64_t length) {
    {
        std::lock_guard guard(download_slot.lock);
        int fd = reopen_image(download_slot, "Block device still open for reading, close it first!\n",
                              "Opening blockdevice for reading... \n", O_RDONLY);
        if (length != 0)
            fprintf(stderr, "Reading %llu bytes from firmware... \n",
                    static_cast<unsigned long long>(length));
        else
            fprintf(stderr, "Reading all bytes from firmware... \n");
        totalBytesRead.store(0);
        readSize.store(length);
        download_slot.opened++;
        fdRFirmware.store(fd, std::memory_order_release);
        fprintf(stderr, "File/device(read) opening process result= [%d]... \n", fdRFirmware.load());
        download_slot.wake.notify_all();
    }
    interrupt_worker(download_slot, RELEASED_RETIRED);
}

static void set_phase(image_slot& slot, worker_phase phase) {
    std::lock_guard guard(slot.lock);
    slot.phase = phase;
}

bool begin_run(image_slot& slot) {
    std::unique_lock guard(slot.lock);
    slot.phase = WORKER_PARKED;
    slot.wake.wait(guard,
                   [&] { return slot.quit || (slot.starts != slot.taken && !thread_args.stop.load()); });
    slot.phase = WORKER_RUNNING;
    slot.taken = slot.starts;
    return !slot.quit;
}

void end_run(image_slot& slot) {
    std::lock_guard guard(slot.lock);
    // A start that came while the worker was busy with its storage was taken by this run.
    slot.taken = slot.starts;
    slot.phase = WORKER_PARKED;
}

void end_worker(image_slot& slot) {
    set_phase(slot, WORKER_ABSENT);
}

void enter_storage_io(image_slot& slot, worker_phase work) {
    set_phase(slot, work);
}

void leave_storage_io(image_slot& slot) {
    std::lock_guard guard(slot.lock);
    slot.phase = WORKER_RUNNING;
    slot.wake.notify_all(); // a drain is over
}

// Under the slot's lock (held by `guard`): waits on `wake` until `ready()`. Each time the worker goes
// to rest there, it notes the last transfer it has seen.
template <typename Ready>
static void rest_until(image_slot& slot, std::unique_lock<std::mutex>& guard, Ready ready) {
    while (!ready()) {
        slot.rested_after = slot.opened;
        slot.wake.wait(guard);
    }
}

bool enter_endpoint_io(image_slot& slot) {
    std::unique_lock guard(slot.lock);
    rest_until(slot, guard, [&] { return !slot.paused || slot.retired || thread_args.stop.load(); });
    if (slot.retired || thread_args.stop.load()) return false;
    slot.phase = WORKER_ENDPOINT_IO;
    return true;
}

bool try_enter_endpoint_io(image_slot& slot) {
    std::lock_guard guard(slot.lock);
    if (slot.paused || thread_args.stop.load()) return false;
    slot.phase = WORKER_ENDPOINT_IO;
    return true;
}

void leave_endpoint_io(image_slot& slot) {
    set_phase(slot, WORKER_RUNNING);
}

void leave_upload_read(ssize_t n) {
    std::lock_guard guard(upload_slot.lock);
    upload_slot.phase = WORKER_RUNNING;
    if (upload_slot.held <= 0) return;
    if (n > 0) upload_slot.unstored++;
    if (n == 0) upload_slot.phase = WORKER_DRAINING;
}

void count_chunk_stored() {
    std::lock_guard guard(upload_slot.lock);
    upload_slot.unstored--;
    upload_slot.wake.notify_all();
}

void count_chunk_held() {
    std::lock_guard guard(upload_slot.lock);
    upload_slot.unstored++;
}

// Under upload_slot's lock.
static bool upload_stored(bool read_may_be_over) {
    bool open_read = upload_slot.phase == WORKER_ENDPOINT_IO && upload_slot.held > 0;
    return upload_slot.unstored == 0 && upload_slot.phase != WORKER_DRAINING &&
           !(open_read && read_may_be_over);
}

bool wait_upload_stored(int deadline_ms, bool (*give_up)()) {
    using clock = std::chrono::steady_clock;
    clock::time_point start = clock::now();
    clock::time_point grace_end = start + std::chrono::milliseconds(UPLOAD_READ_GRACE_MS);
    clock::time_point deadline =
        deadline_ms < 0 ? clock::time_point::max() : start + std::chrono::milliseconds(deadline_ms);
    std::unique_lock guard(upload_slot.lock);
    for (;;) {
        clock::time_point now = clock::now();
        if (upload_stored(now < grace_end)) return true;
        if (now >= deadline) return false;
        if (give_up) {
            guard.unlock();
            bool gone = give_up();
            guard.lock();
            if (gone) return false;
        }
        upload_slot.wake.wait_until(guard, std::min(deadline, clock::now() + STORED_WAIT_POLL));
    }
}

void wait_upload_let_go() {
    std::unique_lock guard(upload_slot.lock);
    upload_slot.wake.wait(guard, [] { return fdFirmware.load() <= 0 && upload_slot.held == 0; });
}

void finish_storing_upload(const char* going_on) {
    if (!wait_upload_stored(UPLOAD_STORE_WAIT_MS, nullptr))
        fprintf(stderr, "Upload not stored after %d ms, %s anyway\n", UPLOAD_STORE_WAIT_MS, going_on);
}

held_upload take_upload() {
    std::lock_guard guard(upload_slot.lock);
    int fd = fdFirmware.load(std::memory_order_acquire);
    upload_slot.held = fd > 0 ? fd : 0;
    return {upload_slot.held, upload_slot.opened, upload_slot.sparse, upload_slot.flash_size,
            upload_slot.named};
}

bool take_download(download_chunk* chunk) {
    std::unique_lock guard(download_slot.lock);
    rest_until(download_slot, guard, [] {
        return thread_args.stop.load() ||
               (!download_slot.paused && fdRFirmware.load(std::memory_order_acquire) > 0);
    });
    if (thread_args.stop.load()) return false;
    chunk->fd = download_slot.held = fdRFirmware.load(std::memory_order_acquire);
    chunk->download = download_slot.opened;
    chunk->read_size = readSize.load();
    chunk->bytes_read = totalBytesRead.load();
    return true;
}

bool count_download_chunk(ssize_t n, uint64_t* total) {
    std::lock_guard guard(download_slot.lock);
    if (download_slot.retired) return false;
    if (n > 0) totalBytesRead.store(totalBytesRead.load() + static_cast<uint64_t>(n));
    *total = totalBytesRead.load();
    return true;
}

// Outside the lock: a flush or the close of a block device can wait on the storage for long. 0, or
// the errno of the first of the two that failed.
static int flush_and_close(image_slot& slot, int fd) {
    int error = 0;
    if (&slot == &upload_slot && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    return error;
}

int release_image(image_slot& slot, bool withdraw) {
    int to_close;
    {
        std::lock_guard guard(slot.lock);
        to_close = slot.held > 0 && (withdraw || slot.retired) ? slot.held : 0;
        if (to_close == 0) {
            slot.held = 0;
            slot.retired = false;
            slot.wake.notify_all(); // for wait_upload_let_go
            return 0;
        }
        // Still held while it closes: a replacement meanwhile retires it instead of closing it.
        slot.phase = WORKER_STORAGE_IO;
    }
    int error = flush_and_close(slot, to_close);
    std::lock_guard guard(slot.lock);
    if (withdraw && !slot.retired) slot.published->store(0);
    slot.held = 0;
    slot.retired = false;
    slot.phase = WORKER_RUNNING;
    slot.wake.notify_all();
    return error;
}

void leave_interrupted_read() {
    int to_close = 0;
    {
        std::lock_guard guard(upload_slot.lock);
        upload_slot.phase = WORKER_RUNNING;
        if (upload_slot.held > 0) {
            to_close = upload_slot.held;
            // Withdrawn at once, before the main thread goes on; unpublished, it is the worker's alone.
            if (!upload_slot.retired) {
                fputs("Upload withdrawn: its bulk OUT read was interrupted and may have lost data\n", stderr);
                upload_slot.published->store(0);
                note_upload_withdrawn(upload_slot.opened);
            }
            upload_slot.phase = WORKER_STORAGE_IO;
        }
        upload_slot.held = 0;
        upload_slot.retired = false;
        upload_slot.wake.notify_all();
    }
    if (to_close == 0) return;
    flush_and_close(upload_slot, to_close);
    leave_storage_io(upload_slot);
}

static bool in_storage_work(const image_slot& slot) {
    return slot.phase == WORKER_STORAGE_IO || slot.phase == WORKER_DRAINING;
}

static bool ack_pending(const image_slot& slot, worker_ack until) {
    switch (until) {
    case LEFT_ENDPOINT_IO:
        return slot.phase == WORKER_ENDPOINT_IO;
    case LEFT_STALE_IO:
        return slot.phase == WORKER_ENDPOINT_IO && slot.held != std::max(slot.published->load(), 0);
    case RELEASED_RETIRED:
        return slot.phase != WORKER_ABSENT && slot.retired && !in_storage_work(slot);
    case AT_REST:
        return slot.phase == WORKER_RUNNING || slot.phase == WORKER_ENDPOINT_IO;
    }
    return false;
}

void interrupt_worker(image_slot& slot, worker_ack until) {
    std::unique_lock guard(slot.lock);
    while (ack_pending(slot, until)) {
        // Sent under the lock: the worker cannot leave the transfer that is due, and enter one that is
        // not (the next download's first chunk), without taking it, so no signal reaches a transfer
        // started after the decision. Storage calls are never interrupted. A signal that lands just
        // before the worker enters its transfer is lost: repeat it.
        if (slot.phase == WORKER_ENDPOINT_IO) send_worker_interrupt(slot.worker);
        guard.unlock();
        usleep(INTERRUPT_REPEAT_US);
        guard.lock();
    }
}
