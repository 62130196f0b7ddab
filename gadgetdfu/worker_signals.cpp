#include "worker_signals.h"

#include <signal.h>

static constexpr int WORKER_INTERRUPT_SIGNAL = SIGUSR1;

static void on_worker_interrupt(int) {}

void install_worker_interrupt() {
    struct sigaction action = {};
    action.sa_handler = on_worker_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the interrupted transfer returns EINTR
    sigaction(WORKER_INTERRUPT_SIGNAL, &action, nullptr);
}

void block_worker_interrupt() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, WORKER_INTERRUPT_SIGNAL);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
}

void init_worker_thread_attr(pthread_attr_t* attr) {
    pthread_attr_init(attr);
    // On an endpoint file any signal that wakes a worker cuts its transfer short (EINTR), even one the
    // process ignores: a signal sent to the process must go to the main thread. SIGCHLD does, for one,
    // when a board tool the main thread runs ends.
    sigset_t mask;
    sigfillset(&mask);
    sigdelset(&mask, WORKER_INTERRUPT_SIGNAL);
    pthread_attr_setsigmask_np(attr, &mask);
}

void send_worker_interrupt(pthread_t worker) {
    pthread_kill(worker, WORKER_INTERRUPT_SIGNAL);
}
