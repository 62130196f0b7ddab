// A thread that does a worker's storage work, one job at a time, while the worker does its link work.
// The worker hands a job over with its own fields set under `lock` and takes the results once the
// helper is idle again; the helper runs `job` outside the lock.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>

struct storage_helper {
    std::mutex lock{};
    std::condition_variable wake{};
    bool made = false; // the thread runs
    bool busy = false; // a job is handed over and not done: its fields are the helper's
    bool quit = false; // the thread is to end
    void (*job)() = nullptr;
    pthread_t thread = {};
};

// Starts the thread; without it, made stays false and the worker does its storage work itself.
void start_helper(storage_helper& helper, void (*job)());
// Under `lock`, with the job's fields set: the helper runs the job.
void hand_over_job(storage_helper& helper);
// Under `lock` (held by `guard`): waits until the helper is idle.
void wait_helper_idle(storage_helper& helper, std::unique_lock<std::mutex>& guard);
// Ends the thread; one held by its storage is left to finish on its own.
void end_helper(storage_helper& helper);
