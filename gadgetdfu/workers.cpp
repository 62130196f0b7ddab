#include "workers.h"

#include <pthread.h>

#include "transfer_channel.h"

// A worker and the thread that runs it; `started` until it is joined.
struct worker_record {
    image_slot& slot;
    void* (*routine)(void*);
    pthread_t thread;
    bool started;
};

static worker_record workers[] = {{upload_slot, rx_thread, {}, false}, {download_slot, tx_thread, {}, false}};

bool workers_running() {
    for (const worker_record& worker : workers)
        if (worker.started) return true;
    return false;
}

void start_workers() {
    if (workers_running()) stop_workers();
    install_worker_interrupt();
    pthread_attr_t attr;
    init_worker_thread_attr(&attr);
    thread_args.stop.store(0);
    for (worker_record& worker : workers) {
        std::lock_guard guard(worker.slot.lock);
        worker.slot.paused = false;
        // Alive before it runs, so that a stop right away waits for it.
        worker.slot.alive = true;
        worker.started = pthread_create(&worker.thread, &attr, worker.routine, &thread_args) == 0;
        if (worker.started)
            worker.slot.worker = worker.thread;
        else
            worker.slot.alive = false;
    }
    pthread_attr_destroy(&attr);
}

void stop_workers() {
    thread_args.stop.store(1);
    for (worker_record& worker : workers) {
        std::lock_guard guard(worker.slot.lock);
        worker.slot.wake.notify_all();
    }
    for (worker_record& worker : workers) {
        if (!worker.started) continue;
        interrupt_worker(worker.slot, ENDED);
        pthread_join(worker.thread, nullptr);
        worker.started = false;
    }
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
