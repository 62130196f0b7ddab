// The signal set-up of the bulk workers: the one signal that cuts a worker's endpoint transfer short,
// and the masks that keep every other signal, sent to the process, away from the workers.
#pragma once

#include <pthread.h>

// Installs the handler of the worker interrupt (without SA_RESTART).
void install_worker_interrupt();
// Blocks the worker interrupt in the calling thread (the main thread, at start-up, before any other
// thread exists), so a signal from outside cuts none of the main thread's waits: only a worker takes it.
void block_worker_interrupt();
// Thread attributes for a worker: every signal blocked but the worker's own (its storage helper
// inherits the mask).
void init_worker_thread_attr(pthread_attr_t* attr);
// Sends the worker interrupt to `worker`: a blocked endpoint transfer of its returns EINTR.
void send_worker_interrupt(pthread_t worker);
