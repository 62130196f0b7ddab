#include "storage_helper.h"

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
        std::lock_guard guard(helper.lock);
        if (!helper.made) return;
        helper.quit = true;
        helper.made = false;
        busy = helper.jobs != 0;
        helper.wake.notify_all();
    }
    if (busy)
        pthread_detach(helper.thread);
    else
        pthread_join(helper.thread, nullptr);
}
