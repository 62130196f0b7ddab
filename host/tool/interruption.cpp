/*
 * Turns stop signals and terminal resizes into two atomic flags that the handlers set and working
 * code polls. check_interruption gives that work a status to stop with, and interrupted_exit_code
 * gives the process its exit code.
 */
#include "interruption.h"

#include <atomic>

#include "platform.h"

namespace {

std::atomic<int> stop_signal{0};
std::atomic<bool> resized{false};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void on_signal(int signal) {
    int none = 0;
    // Only a stored 0 is replaced, so the first signal returns here; once a number is stored, also
    // by request_interruption, the next signal ends the process.
    if (stop_signal.compare_exchange_strong(none, signal)) return;
    // The operator who insists gets the shell back now, told what that leaves.
    platform_exit_at_once("pelkodfu: stopped at once by a second Ctrl-C or SIGTERM: a board that was being "
                          "written holds an incomplete image; write it again.\n",
                          128 + signal);
}

void on_resize(int) {
    resized.store(true);
}

} // namespace

void catch_interruptions() {
    platform_catch_interruptions(on_signal);
    platform_catch_resizes(on_resize);
}

int interruption_signal() {
    return stop_signal.load();
}

void request_interruption(int signal) {
    stop_signal.store(signal);
}

bool take_terminal_resize() {
    // Reading and clearing in one step loses no resize that arrives in between.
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
