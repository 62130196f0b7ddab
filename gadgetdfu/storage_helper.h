// A thread that does a worker's storage work, one job after the other in the order handed over, while
// the worker does its link work. The worker hands a job over with its own fields set under `lock` and
// takes the results once the helper has few enough jobs left; the helper runs `job` outside the lock.
// A worker may also leave it idle work: the helper runs `idle` once no job has come for a while.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

struct storage_helper {
    std::mutex lock{};
    std::condition_variable wake{};
    bool made = false;         // the thread runs
    unsigned jobs = 0;         // handed over and not done, the oldest in work: their fields are the helper's
    bool quit = false;         // the thread is to end
    bool idle_due = false;     // `idle` is to run once no job has come for `idle_after` (or at the end)
    bool idle_running = false; // it runs: counts as one job to wait_helper_jobs
    void (*job)() = nullptr;
    void (*idle)() = nullptr;
    pthread_t thread = {};
    // How long the helper waits for a job before it runs the idle work left to it: longer than the
    // link takes for one upload chunk, so that a stream that goes on never waits for it.
    std::chrono::milliseconds idle_after{250};
};

// Starts the thread; without it, made stays false and the worker does its storage work itself.
void start_helper(storage_helper& helper, void (*job)(), void (*idle)() = nullptr);
// Under `lock`, with the job's fields set: the helper runs the job.
void hand_over_job(storage_helper& helper);
// Under `lock`: the helper runs its idle work once it has had no job for `idle_after`.
void leave_idle_work(storage_helper& helper);
// Under `lock` (held by `guard`): waits until the helper has at most `at_most` jobs left (its idle
// work, while it runs, counted as one).
void wait_helper_jobs(storage_helper& helper, std::unique_lock<std::mutex>& guard, unsigned at_most);
// Ends the thread once its jobs are done; one still held by its storage after a second is left to
// finish on its own.
void end_helper(storage_helper& helper);
