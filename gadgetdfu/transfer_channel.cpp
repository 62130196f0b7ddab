#include "transfer_channel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "board_paths.h"
#include "upload_outcome.h"

io_thread_args thread_args;
std::atomic<int> fdFirmware;
std::atomic<int> fdRFirmware;
std::atomic<uint64_t> readSize;
std::atomic<uint64_t> totalBytesRead;

image_slot upload_slot{.published = &fdFirmware};
image_slot download_slot{.published = &fdRFirmware};

useconds_t write_retry_pause_us = 200000;

static constexpr int WORKER_INTERRUPT_SIGNAL = SIGUSR1;
static constexpr int WRITE_RETRIES = 100; // failures followed by a pause; the next one gives up
static constexpr useconds_t INTERRUPT_REPEAT_US = 1000;

ssize_t write_once(int fd, const uint8_t* buffer, ssize_t length, const char* description) {
    printf("write_all %s to_write: %d\n", description, static_cast<int>(length));
    ssize_t bytesWritten = write(fd, buffer, static_cast<size_t>(length));
    int write_errno = errno;
    printf("write_all %s bytesWritten: %d\n", description, static_cast<int>(bytesWritten));
    errno = write_errno;
    return bytesWritten;
}

ssize_t write_all(int fd, const uint8_t* buffer, ssize_t length, const char* description) {
    if (length <= 0) return 0;
    ssize_t totalBytesWritten = 0;
    int attempts = 0;
    while (totalBytesWritten < length) {
        ssize_t bytesWritten =
            write_once(fd, buffer + totalBytesWritten, length - totalBytesWritten, description);
        int write_errno = errno;
        if (bytesWritten == -1) {
            perror("write error");
            if (write_errno == EINTR || thread_args.stop.load()) return -1;
            if (++attempts > WRITE_RETRIES) return -1;
            if (usleep(write_retry_pause_us) != 0) return -1;
            continue;
        }
        totalBytesWritten += bytesWritten;
    }
    return totalBytesWritten;
}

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
        fputs(still_open_line, stderr);
        retire_published(slot, old);
    }
    fputs(opening_line, stderr);
    int fd = open(board_paths.firmware, flags);
    if (fd > 0) lseek(fd, 0, SEEK_SET);
    return fd;
}

void open_upload() {
    {
        std::lock_guard guard(upload_slot.lock);
        int fd = reopen_image(upload_slot, "Block device still open for writing, close it first!\n",
                              "Opening blockdevice for writing... \n", O_WRONLY);
        upload_slot.opened++;
        note_upload_opened(upload_slot.opened, fd, errno);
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

bool begin_run(image_slot& slot) {
    std::unique_lock guard(slot.lock);
    slot.parked = true;
    slot.wake.wait(guard,
                   [&] { return slot.quit || (slot.starts != slot.taken && !thread_args.stop.load()); });
    slot.parked = false;
    slot.taken = slot.starts;
    return !slot.quit;
}

void end_run(image_slot& slot) {
    std::lock_guard guard(slot.lock);
    // A start that came while the worker was busy with its storage was taken by this run.
    slot.taken = slot.starts;
    slot.parked = true;
}

void end_worker(image_slot& slot) {
    std::lock_guard guard(slot.lock);
    slot.alive = false;
}

void enter_storage_io(image_slot& slot) {
    std::lock_guard guard(slot.lock);
    slot.in_storage_io = true;
}

void leave_storage_io(image_slot& slot) {
    std::lock_guard guard(slot.lock);
    slot.in_storage_io = false;
}

// Under the slot's lock, as the condition of a wait on `wake`: notes what the worker had seen when it
// goes to rest.
static bool ready_or_rest(image_slot& slot, bool ready) {
    if (!ready) slot.rested_after = slot.opened;
    return ready;
}

bool enter_endpoint_io(image_slot& slot) {
    std::unique_lock guard(slot.lock);
    slot.wake.wait(
        guard, [&] { return ready_or_rest(slot, !slot.paused || slot.retired || thread_args.stop.load()); });
    if (slot.retired || thread_args.stop.load()) return false;
    slot.in_endpoint_io = true;
    return true;
}

bool try_enter_endpoint_io(image_slot& slot) {
    std::lock_guard guard(slot.lock);
    if (slot.paused || thread_args.stop.load()) return false;
    slot.in_endpoint_io = true;
    return true;
}

void leave_endpoint_io(image_slot& slot) {
    std::lock_guard guard(slot.lock);
    slot.in_endpoint_io = false;
}

int take_upload(unsigned* upload) {
    std::lock_guard guard(upload_slot.lock);
    int fd = fdFirmware.load(std::memory_order_acquire);
    upload_slot.held = fd > 0 ? fd : 0;
    *upload = upload_slot.opened;
    return upload_slot.held;
}

bool take_download(download_chunk* chunk) {
    std::unique_lock guard(download_slot.lock);
    download_slot.wake.wait(guard, [] {
        return ready_or_rest(download_slot,
                             thread_args.stop.load() ||
                                 (!download_slot.paused && fdRFirmware.load(std::memory_order_acquire) > 0));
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

// Outside the lock: a flush or the close of a block device can wait on the storage for long.
static void flush_and_close(image_slot& slot, int fd) {
    if (&slot == &upload_slot) fsync(fd);
    close(fd);
}

void release_image(image_slot& slot, bool withdraw) {
    int to_close;
    {
        std::lock_guard guard(slot.lock);
        to_close = slot.held > 0 && (withdraw || slot.retired) ? slot.held : 0;
        if (to_close == 0) {
            slot.held = 0;
            slot.retired = false;
            return;
        }
        // Still held while it closes: a replacement meanwhile retires it instead of closing it.
        slot.in_storage_io = true;
    }
    flush_and_close(slot, to_close);
    std::lock_guard guard(slot.lock);
    if (withdraw && !slot.retired) slot.published->store(0);
    slot.held = 0;
    slot.retired = false;
    slot.in_storage_io = false;
}

void leave_interrupted_read() {
    int to_close = 0;
    {
        std::lock_guard guard(upload_slot.lock);
        upload_slot.in_endpoint_io = false;
        if (upload_slot.held > 0) {
            to_close = upload_slot.held;
            // Withdrawn at once, before the main thread goes on; unpublished, it is the worker's alone.
            if (!upload_slot.retired) {
                fputs("Upload withdrawn: its bulk OUT read was interrupted and may have lost data\n", stderr);
                upload_slot.published->store(0);
                note_upload_withdrawn(upload_slot.opened);
            }
            upload_slot.in_storage_io = true;
        }
        upload_slot.held = 0;
        upload_slot.retired = false;
    }
    if (to_close == 0) return;
    flush_and_close(upload_slot, to_close);
    leave_storage_io(upload_slot);
}

static bool ack_pending(const image_slot& slot, worker_ack until) {
    if (!slot.alive) return false;
    switch (until) {
    case LEFT_ENDPOINT_IO:
        return slot.in_endpoint_io;
    case LEFT_STALE_IO:
        return slot.in_endpoint_io && slot.held != std::max(slot.published->load(), 0);
    case RELEASED_RETIRED:
        return slot.retired && !slot.in_storage_io;
    case AT_REST:
        return slot.in_endpoint_io || !(slot.parked || slot.in_storage_io);
    }
    return false;
}

// Whether a signal now would cut short only what the worker must give up: an endpoint transfer it
// entered before the change it is to acknowledge. Storage calls are never interrupted.
static bool interrupt_is_due(const image_slot& slot) {
    return slot.in_endpoint_io;
}

void interrupt_worker(image_slot& slot, worker_ack until) {
    std::unique_lock guard(slot.lock);
    while (ack_pending(slot, until)) {
        // Sent under the lock: the worker cannot leave the transfer that is due, and enter one that is
        // not (the next download's first chunk), without taking it, so no signal reaches a transfer
        // started after the decision. A signal that lands just before the worker enters its transfer
        // is lost: repeat it.
        if (interrupt_is_due(slot)) pthread_kill(slot.worker, WORKER_INTERRUPT_SIGNAL);
        guard.unlock();
        usleep(INTERRUPT_REPEAT_US);
        guard.lock();
    }
}

void use_small_pages_only() {
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
}

static void on_worker_interrupt(int) {}

void install_worker_interrupt() {
    struct sigaction action = {};
    action.sa_handler = on_worker_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the interrupted transfer returns EINTR
    sigaction(WORKER_INTERRUPT_SIGNAL, &action, nullptr);
}

void block_worker_interrupt() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, WORKER_INTERRUPT_SIGNAL);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
}

void init_worker_thread_attr(pthread_attr_t* attr) {
    pthread_attr_init(attr);
    // On an endpoint file any signal that wakes a worker cuts its transfer short (EINTR), even one the
    // process ignores: a signal sent to the process must go to the main thread. SIGCHLD does, for one,
    // when a command run with system() ends: system() blocks it in the main thread meanwhile.
    sigset_t mask;
    sigfillset(&mask);
    sigdelset(&mask, WORKER_INTERRUPT_SIGNAL);
    pthread_attr_setsigmask_np(attr, &mask);
}
