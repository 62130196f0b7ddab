// The two bulk workers and their lives. The main thread starts them on SET_CONFIGURATION 1 and makes
// them leave (interrupting a blocked endpoint transfer) and joins them before anything else uses the
// endpoint files, so old and new workers never overlap.
#pragma once

void* rx_thread(void* arg); // upload worker: bulk OUT -> firmware image
void* tx_thread(void* arg); // download worker: firmware image -> bulk IN

// Main thread only.
bool workers_running();
// Lowers stop and starts the upload worker, then the download worker, both on &thread_args.
void start_workers();
// Raises stop, makes both workers leave and joins them. Returns at once when none run.
void stop_workers();
// Brings both workers to rest outside any endpoint transfer, endpoint files left open, until
// resume_workers(); lets the main thread act on the endpoint files without waiting on the host.
void pause_workers();
void resume_workers();
