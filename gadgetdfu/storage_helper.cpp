#include "storage_helper.h"

#include <chrono>

// How long the end of a helper waits for the jobs still handed over: a job under way normally ends in
// a moment, and a thread left running must not outlive its worker for nothing (the process's records,
// this one included, go away at its end).
static constexpr std::chrono::milliseconds END_WAIT{1000};

static void* helper_routine(void* arg) {
    storage_helper& helper = *static_cast<storage_helper*>(arg);
    pthread_setname_np(pthread_self(), "pelko-storage");
    std::unique_lock guard(helper.lock);
    for (;;) {
        helper.wake.wait(guard, [&] { return helper.quit || helper.jobs != 0; });
        if (helper.jobs == 0) return nullptr;
        guard.unlock();
        helper.job();
        guard.lock();
        helper.jobs--;
        helper.wake.notify_all();
    }
}

void start_helper(storage_helper& helper, void (*job)()) {
    std::lock_guard guard(helper.lock);
    helper.quit = false;
    helper.job = job;
    helper.made = pthread_create(&helper.thread, nullptr, helper_routine, &helper) == 0;
}

void hand_over_job(storage_helper& helper) {
    helper.jobs++;
    helper.wake.notify_all();
}

void wait_helper_jobs(storage_helper& helper, std::unique_lock<std::mutex>& guard, unsigned at_most) {
    helper.wake.wait(guard, [&] { return helper.jobs <= at_most; });
}

void end_helper(storage_helper& helper) {
    bool busy;
    {
        std::unique_lock guard(helper.lock);
        if (!helper.made) return;
        helper.quit = true;
        helper.made = false;
        helper.wake.notify_all();
        busy = !helper.wake.wait_for(guard, END_WAIT, [&] { return helper.jobs == 0; });
    }
    if (busy)
        pthread_detach(helper.thread);
    else
        pthread_join(helper.thread, nullptr);
}
