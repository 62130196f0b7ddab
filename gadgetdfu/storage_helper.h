// A thread that does a worker's storage work, one job after the other in the order handed over, while
// the worker does its link work. The worker hands a job over with its own fields set under `lock` and
// takes the results once the helper has few enough jobs left; the helper runs `job` outside the lock.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>

struct storage_helper {
    std::mutex lock{};
    std::condition_variable wake{};
    bool made = false; // the thread runs
    unsigned jobs = 0; // handed over and not done, the oldest in work: their fields are the helper's
    bool quit = false; // the thread is to end
    void (*job)() = nullptr;
    pthread_t thread = {};
};

// Starts the thread; without it, made stays false and the worker does its storage work itself.
void start_helper(storage_helper& helper, void (*job)());
// Under `lock`, with the job's fields set: the helper runs the job.
void hand_over_job(storage_helper& helper);
// Under `lock` (held by `guard`): waits until the helper has at most `at_most` jobs left.
void wait_helper_jobs(storage_helper& helper, std::unique_lock<std::mutex>& guard, unsigned at_most);
// Ends the thread once its jobs are done; one still held by its storage after a second is left to
// finish on its own.
void end_helper(storage_helper& helper);
