// The two bulk workers and the bulk endpoint files they use: this unit alone opens, configures, resets
// and closes the endpoint files. The worker threads are made on the first start and then live on: a
// stop brings them out of every endpoint transfer and parks them, and never waits for the storage.
#pragma once

// Main thread only.

// Opens and configures the two bulk endpoint files (board_paths.ep_in, then ep_out) and starts the
// workers on them. 0 on success; otherwise, after logging why, -1 with nothing left open, -1 in both
// descriptor fields and no worker running.
int configure_workers();
// Starts the workers on endpoint files that are open and configured; this unit closes them from now
// on. A pair still running is stopped first.
void start_workers(int fd_in, int fd_out);
// True from a start until the next stop.
bool workers_running();
// Raises stop and returns once neither worker is inside an endpoint transfer or can enter one, then
// closes both endpoint files and stores -1. A worker busy with the image (a slow or hung storage
// device) is not waited for: it parks when the storage answers.
void stop_workers();
// Brings both workers to rest outside any endpoint transfer, endpoint files left open, until
// resume_workers(). A download chunk whose transfer this interrupts ends its download; an upload whose
// read this interrupts is withdrawn (the read may have lost data).
void pause_workers();
void resume_workers();
// Clears the halt of both bulk endpoints with the workers at rest (a clear-halt waits for a transfer in
// progress on its endpoint, which could take until the host sends).
void reset_bulk_endpoints();
// Before the process ends: stops the workers and ends their threads. A worker still busy with the
// image is left to the end of the process.
void end_workers();
