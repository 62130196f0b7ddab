// Ctrl-C and SIGTERM while pelkodfu works: the first one asks every board in progress to stop at its
// next chunk (an upload is still closed on the board, so the board takes the next write) and ends any
// wait; a second one ends the process at once, with one sentence, exit code 128 + its signal's number. A
// resized terminal (SIGWINCH) asks the live lines to be drawn again at once. Owns the process's SIGINT,
// SIGTERM and SIGWINCH handlers and the flags they set.
#pragma once

#include <string>

#include "host_status.h"

// Installs the handlers; until then the signals keep their default action.
void catch_interruptions();
// The signal that asked to stop (SIGINT, SIGTERM), 0 while none came.
int interruption_signal();
// Asks to stop as the signal would (tests, and the tool's own time limits); 0 clears the request.
void request_interruption(int signal);

// True once after each resize of the terminal (SIGWINCH) since the last call.
bool take_terminal_resize();

// PELKO_ERROR_INTERRUPTED with what was left unfinished in *detail once a stop was asked for, else
// PELKO_OK.
pelko_status check_interruption(const char* unfinished, std::string* detail);

// 128 + the signal's number for an interruption (130 for Ctrl-C, 143 for SIGTERM), else exit_code.
int interrupted_exit_code(int exit_code);
