/*
 * SIGTERM only sets a flag here, which the main thread reads once its wait returns; ending the
 * process restores the default action and raises the signal again.
 */
#include "termination.h"

#include <signal.h>

static volatile sig_atomic_t terminate_requested = 0;

static void on_terminate(int) {
    terminate_requested = 1;
}

void take_termination_in_event_wait() {
    struct sigaction action = {};
    action.sa_handler = on_terminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the event wait returns
    sigaction(SIGTERM, &action, nullptr);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
}

bool termination_requested() {
    return terminate_requested != 0;
}

void end_by_termination() {
    signal(SIGTERM, SIG_DFL);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    // While SIGTERM is blocked, raise only leaves it pending; the unblock below delivers it.
    raise(SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
}
