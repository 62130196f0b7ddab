// Placeholder until the bulk workers land.
#include "workers.h"

void* rx_thread(void*) { return nullptr; }
void* tx_thread(void*) { return nullptr; }
bool workers_running() { return false; }
void start_workers() {}
void stop_workers() {}
void pause_workers() {}
void resume_workers() {}
