#include "interruption.h"

#include <signal.h>

#include <atomic>

namespace {

std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void on_signal(int signal) {
    stop_signal.store(signal);
}

} // namespace

void catch_interruptions() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // A second Ctrl-C takes the default action: the operator who insists gets the shell back now.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int interruption_signal() {
    return stop_signal.load();
}

void request_interruption(int signal) {
    stop_signal.store(signal);
}

pelko_status check_interruption(const char* unfinished, std::string* detail) {
    if (stop_signal.load() == 0) return PELKO_OK;
    *detail = std::string("interrupted, ") + unfinished;
    return PELKO_ERROR_INTERRUPTED;
}

int interrupted_exit_code(int exit_code) {
    int signal = stop_signal.load();
    return signal != 0 ? 128 + signal : exit_code;
}
