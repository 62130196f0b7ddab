#include "workers.h"

#include <fcntl.h>
#include <linux/usb/gadgetfs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "board_paths.h"
#include "descriptors.h"
#include "download_worker.h"
#include "image_slot.h"
#include "transfer_channel.h"
#include "upload_worker.h"
#include "worker_signals.h"

// A worker and the thread that runs it; `made` from its creation until it is joined or left behind.
struct worker_record {
    image_slot& slot;
    void* (*routine)(void*);
    pthread_t thread = {};
    bool made = false;
};

static worker_record workers[] = {{.slot = upload_slot, .routine = rx_thread},
                                  {.slot = download_slot, .routine = tx_thread}};
static bool running = false;
// How long the end of the process waits for a worker busy with its storage.
static constexpr int END_WAIT_MS = 1000;

// Opens `path` and configures it with the endpoint configuration record of `ep`. Returns the
// descriptor, or -1 after logging the failure, with nothing left open.
static int open_endpoint(const char* path, const usb_endpoint_descriptor& ep) {
    int fd = open(path, O_RDWR);
    if (fd <= 0) {
        fprintf(stderr, "Unable to open %s (%m)\n", path);
        return -1;
    }
    uint8_t init_config[EP_CONFIG_RECORD_SIZE];
    size_t send_size = compose_ep_config_record(init_config, ep);
    if (!write_config_record(fd, init_config, send_size)) {
        close(fd);
        return -1;
    }
    return fd;
}

int configure_workers() {
    stop_workers();
    int in = open_endpoint(board_paths.ep_in, ep_descriptor_in);
    if (in < 0) return -1;
    puts("ep1 configured");
    int out = open_endpoint(board_paths.ep_out, ep_descriptor_out);
    if (out < 0) {
        close(in);
        return -1;
    }
    puts("ep2 configured");
    start_workers(in, out);
    return 0;
}

bool workers_running() {
    return running;
}

void start_workers(int fd_in, int fd_out) {
    if (running) stop_workers();
    install_worker_interrupt();
    thread_args.fd_in.store(fd_in);
    thread_args.fd_out.store(fd_out);
    thread_args.stop.store(0);
    for (worker_record& worker : workers) {
        std::lock_guard guard(worker.slot.lock);
        worker.slot.paused = false;
        worker.slot.starts++;
        if (!worker.made) {
            worker.slot.quit = false;
            // Running before it runs, so that a stop right away waits for it.
            worker.slot.phase = WORKER_RUNNING;
            pthread_attr_t attr; // the worker alone takes the interrupt signal
            init_worker_thread_attr(&attr);
            worker.made = pthread_create(&worker.thread, &attr, worker.routine, &thread_args) == 0;
            pthread_attr_destroy(&attr);
            if (worker.made)
                worker.slot.worker = worker.thread;
            else
                worker.slot.phase = WORKER_ABSENT;
        }
        worker.slot.wake.notify_all();
    }
    running = true;
}

static void close_endpoint(std::atomic<int>& fd) {
    if (fd.load() > 0) close(fd.load());
    fd.store(-1);
}

void stop_workers() {
    thread_args.stop.store(1);
    for (worker_record& worker : workers) {
        std::lock_guard guard(worker.slot.lock);
        worker.slot.wake.notify_all();
    }
    for (worker_record& worker : workers)
        interrupt_worker(worker.slot, AT_REST);
    running = false;
    // Neither worker uses an endpoint file outside an endpoint transfer.
    close_endpoint(thread_args.fd_in);
    close_endpoint(thread_args.fd_out);
}

void pause_workers() {
    for (worker_record& worker : workers) {
        {
            std::lock_guard guard(worker.slot.lock);
            worker.slot.paused = true;
        }
        interrupt_worker(worker.slot, LEFT_ENDPOINT_IO);
    }
}

void resume_workers() {
    for (worker_record& worker : workers) {
        std::lock_guard guard(worker.slot.lock);
        worker.slot.paused = false;
        worker.slot.wake.notify_all();
    }
}

static void clear_halt_if_open(int fd) {
    if (fd > 0) ioctl(fd, GADGETFS_CLEAR_HALT);
}

void reset_bulk_endpoints() {
    pause_workers();
    clear_halt_if_open(thread_args.fd_in.load());
    clear_halt_if_open(thread_args.fd_out.load());
    resume_workers();
}

// Waits up to END_WAIT_MS for the worker to park or end, so that, with quit raised, its thread ends at
// once. False when it is still busy with its storage then.
static bool wait_until_parked(image_slot& slot) {
    for (int waited_ms = 0;; ++waited_ms) {
        {
            std::lock_guard guard(slot.lock);
            if (slot.phase == WORKER_PARKED || slot.phase == WORKER_ABSENT) return true;
        }
        if (waited_ms == END_WAIT_MS) return false;
        usleep(1000);
    }
}

void end_workers() {
    stop_workers();
    for (worker_record& worker : workers) {
        if (!worker.made) continue;
        {
            std::lock_guard guard(worker.slot.lock);
            worker.slot.quit = true;
            worker.slot.wake.notify_all();
        }
        if (wait_until_parked(worker.slot))
            pthread_join(worker.thread, nullptr);
        else
            pthread_detach(worker.thread); // held by a storage device that does not answer
        worker.made = false;
    }
}
