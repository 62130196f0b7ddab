#include "interruption.h"

#include <signal.h>

#include <atomic>

namespace {

std::atomic<int> stop_signal{0};
std::atomic<bool> resized{false};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void on_signal(int signal) {
    stop_signal.store(signal);
}

void on_resize(int) {
    resized.store(true);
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
    // Every resize counts; the calls it lands in go on.
    struct sigaction resize {};
    resize.sa_handler = on_resize;
    sigemptyset(&resize.sa_mask);
    resize.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &resize, nullptr);
}

int interruption_signal() {
    return stop_signal.load();
}

void request_interruption(int signal) {
    stop_signal.store(signal);
}

bool take_terminal_resize() {
    return resized.exchange(false);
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
