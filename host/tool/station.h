// pelkodfu station: runs until stopped (Ctrl-C, SIGTERM or --count boards), writes and verifies every
// board that arrives, once per attach, each on its own thread beside those in progress. Arrival is
// seen by scanning the bus (board_watch); the view shows what each board is doing.
#pragma once

#include "cli.h"
#include "operation_log.h"
#include "prepared_image.h"

// Serves image (prepared once, shared by every board) and appends each board's record to log when its
// descriptor is open. The process's exit code: 0 when every board passed, else that of the first that
// failed (a record that could not be kept fails too); 128 + the signal's number when interrupted.
int run_station(const cli_options& options, const prepared_image& image, operation_log* log);
