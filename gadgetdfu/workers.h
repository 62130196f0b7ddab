// The two bulk workers and their lives. The main thread starts them on SET_CONFIGURATION 1 and makes
// them leave (interrupting a blocked endpoint transfer) and joins them before anything else uses the
// endpoint files, so old and new workers never overlap.
#pragma once

void* rx_thread(void* arg); // upload worker: bulk OUT -> firmware image
void* tx_thread(void* arg); // download worker: firmware image -> bulk IN

// Main thread only.
bool workers_running();
// Lowers stop and starts the upload worker, then the download worker, both on &thread_args. A pair
// still running is stopped first.
void start_workers();
// Raises stop, makes both workers leave (each closes its endpoint file and stores -1) and joins them.
// Returns once stop is raised when none run.
void stop_workers();
// Brings both workers to rest outside any endpoint transfer, endpoint files left open, until
// resume_workers(); lets the main thread act on the endpoint files without waiting on the host. A
// download chunk whose transfer this interrupts ends its download; an open upload stays open.
void pause_workers();
void resume_workers();
