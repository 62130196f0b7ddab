#include "storage_helper.h"

#include <chrono>

// How long the end of a helper waits for the jobs still handed over: a job under way normally ends in
// a moment, and a thread left running must not outlive its worker for nothing (the process's records,
// this one included, go away at its end).
static constexpr std::chrono::milliseconds END_WAIT{1000};

static void run_idle(storage_helper& helper, std::unique_lock<std::mutex>& guard) {
    helper.idle_due = false;
    helper.idle_running = true;
    guard.unlock();
    helper.idle();
    guard.lock();
    helper.idle_running = false;
    helper.wake.notify_all();
}

static void* helper_routine(void* arg) {
    storage_helper& helper = *static_cast<storage_helper*>(arg);
    pthread_setname_np(pthread_self(), "pelko-storage");
    std::unique_lock guard(helper.lock);
    auto ready = [&] { return helper.quit || helper.jobs != 0; };
    for (;;) {
        // Idle work waits while jobs come; it runs before the thread ends as well.
        if (helper.idle_due && !helper.wake.wait_for(guard, helper.idle_after, ready)) {
            if (helper.idle_due) run_idle(helper, guard); // unless the worker took its work back
            continue;
        }
        helper.wake.wait(guard, [&] { return ready() || helper.idle_due; });
        if (!ready()) continue;
        if (helper.jobs == 0) {
            if (helper.idle_due) run_idle(helper, guard);
            return nullptr;
        }
        guard.unlock();
        helper.job();
        guard.lock();
        helper.jobs--;
        helper.wake.notify_all();
    }
}

void start_helper(storage_helper& helper, void (*job)(), void (*idle)()) {
    std::lock_guard guard(helper.lock);
    helper.quit = false;
    helper.idle_due = false;
    helper.job = job;
    helper.idle = idle;
    helper.made = pthread_create(&helper.thread, nullptr, helper_routine, &helper) == 0;
}

void hand_over_job(storage_helper& helper) {
    helper.jobs++;
    helper.wake.notify_all();
}

void leave_idle_work(storage_helper& helper) {
    helper.idle_due = true;
    helper.wake.notify_all();
}

void wait_helper_jobs(storage_helper& helper, std::unique_lock<std::mutex>& guard, unsigned at_most) {
    helper.wake.wait(guard, [&] { return helper.jobs + (helper.idle_running ? 1 : 0) <= at_most; });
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
