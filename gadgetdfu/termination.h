// The daemon's end on SIGTERM: the signal is taken only while the main thread waits for the controller
// file, and ends the event loop, so that the chunks of an upload already received are stored before
// the process goes. Owns the record of the request.
#pragma once

// Start-up, before any other thread exists: installs the handler and blocks SIGTERM, which every
// thread made later inherits; ep0_poll alone lets it in.
void take_termination_in_event_wait();
// True once SIGTERM came.
bool termination_requested();
// After the daemon has stored what it could: ends the process by SIGTERM, as if it had not been
// caught, so whoever sent it sees the status it expects.
void end_by_termination();
