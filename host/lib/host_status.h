// The failures of the host library and of pelkodfu: one small set of negative codes, each with a
// short name for scripts, one sentence for people and an exit code of its own. libusb's results are
// translated into these codes here and nowhere else.
#pragma once

#include <string>

enum pelko_status : int {
    PELKO_OK = 0,
    PELKO_ERROR_USAGE = -1,
    PELKO_ERROR_NO_BOARD = -2,
    PELKO_ERROR_SEVERAL_BOARDS = -3,
    PELKO_ERROR_PERMISSION = -4,
    PELKO_ERROR_BUSY = -5,
    PELKO_ERROR_LINK_LOST = -6,
    PELKO_ERROR_STALL = -7,
    PELKO_ERROR_TIMEOUT = -8,
    PELKO_ERROR_BAD_REPLY = -9,
    PELKO_ERROR_VERIFY = -10,
    PELKO_ERROR_IO = -11,
    PELKO_ERROR_FILE = -12,
    PELKO_ERROR_SHORT_IMAGE = -13,
    PELKO_ERROR_BAD_IMAGE = -14,   // the image itself: empty, too large, corrupt, wrong SHA-256
    PELKO_ERROR_BOARD_TOOL = -15,  // a tool on the board (LED ring, bridge, eMMC query) failed
    PELKO_ERROR_WRONG_BOARD = -16, // the board fails a requirement of the run or no image is meant for it
    PELKO_ERROR_INTERRUPTED = -17, // exit code 130; the tool exits 128 + the signal's number
};
// Codes run in the order of their exit codes, so that lists of them (--help) read in that order.
inline constexpr pelko_status PELKO_LAST_STATUS = PELKO_ERROR_INTERRUPTED;

// "no_board", "link_lost", ...: stable names for --json output.
const char* pelko_status_name(pelko_status status);
// One sentence that says what went wrong and, where it helps, what to do.
const char* pelko_status_sentence(pelko_status status);
// The sentence of PELKO_ERROR_PERMISSION: it names the first of rule_paths (ending with nullptr)
// that exists, the rule as installed, or else the rule in the source tree.
std::string permission_sentence(const char* const* rule_paths);
// The process exit code of a failure class; 0 for PELKO_OK.
int pelko_exit_code(pelko_status status);

// A negative libusb_error from a synchronous libusb call.
pelko_status pelko_status_from_libusb(int libusb_error);
// The status field of a completed asynchronous libusb transfer.
pelko_status pelko_status_from_transfer(int transfer_status);
