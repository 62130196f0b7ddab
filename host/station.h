// pelkodfu station: runs until stopped (Ctrl-C, SIGTERM or --count boards), writes and verifies every
// board that arrives, once per attach, each on its own thread beside those in progress. Arrival is
// seen by scanning the bus (board_watch); the view shows what each board is doing.
#pragma once

#include "cli.h"

// The process's exit code: 0 when every board passed, else that of the first that failed; 128 + the
// signal's number when interrupted.
int run_station(const cli_options& options);
