/*
 * Holds one table that ties each status code to its name, exit code and sentence, and translates
 * libusb results into those codes. The name, sentence and exit code lookups go through entry_of;
 * the sentence lookup first lets the platform answer and builds the permission text at run time,
 * because that text depends on which udev rule exists on the machine.
 */
#include "host_status.h"

#include <unistd.h>

#include <string>

#include <libusb.h>

#include "platform.h"

namespace {

struct status_entry {
    pelko_status status;
    const char* name;
    int exit_code;
    const char* sentence;
};

// Rows stand in code order, so a code's row is at the index of its negated value: PELKO_ERROR_IO,
// -11, is at index 11. The fallback in entry_of relies on this, so a row put in out of order would
// change what unknown codes report.
constexpr status_entry status_table[] = {
    {PELKO_OK, "ok", 0, "Done."},
    {PELKO_ERROR_USAGE, "usage", 2, "The command line is not valid; see pelkodfu --help."},
    {PELKO_ERROR_NO_BOARD, "no_board", 3,
     "No board found: check the cable and that the board runs pelkoProDFUGadget."},
    {PELKO_ERROR_SEVERAL_BOARDS, "several_boards", 4,
     "Several boards are attached: choose one with --serial or --path, or use --all."},
    {PELKO_ERROR_PERMISSION, "permission", 5, nullptr}, // permission_sentence()
    {PELKO_ERROR_BUSY, "busy", 6, "The board is in use by another program."},
    {PELKO_ERROR_LINK_LOST, "link_lost", 7,
     "The board went away during the operation (unplugged, reset or rebooted)."},
    {PELKO_ERROR_STALL, "stalled", 8, "The board refused the request (stall)."},
    {PELKO_ERROR_TIMEOUT, "timeout", 9, "The board stopped answering within the time limit."},
    {PELKO_ERROR_BAD_REPLY, "bad_reply", 10, "The board gave a reply that does not fit the protocol."},
    {PELKO_ERROR_VERIFY, "verify_mismatch", 11, "The image on the board differs from the file."},
    {PELKO_ERROR_IO, "io_error", 12, "A USB transfer with the board failed."},
    {PELKO_ERROR_FILE, "file_error", 13, "A local file could not be read or written."},
    {PELKO_ERROR_SHORT_IMAGE, "short_image", 14,
     "The board's image is shorter than asked for or empty, or the board could not open, store or read "
     "it."},
    {PELKO_ERROR_BAD_IMAGE, "bad_image", 15,
     "The image cannot go on the board: it is empty, larger than the board's flash, corrupt or "
     "truncated, or its SHA-256 is not the one expected; the board was left as it was."},
    {PELKO_ERROR_BOARD_TOOL, "board_tool_failed", 16,
     "A tool on the board failed: its answer is empty or says it could not run (LED ring, bridge "
     "serial, eMMC query)."},
    {PELKO_ERROR_WRONG_BOARD, "wrong_board", 17,
     "The board is not one this run writes: it fails a --require (product, flash size, version, eMMC "
     "wear) or the manifest names no image for it; the board was left as it was."},
    {PELKO_ERROR_INTERRUPTED, "interrupted", 130,
     "Stopped by Ctrl-C or SIGTERM before the operation finished."},
};

// Searches by code rather than indexing, so a value outside the enum cannot read past the table.
const status_entry& entry_of(pelko_status status) {
    for (const status_entry& entry : status_table)
        if (entry.status == status) return entry;
    return status_table[-PELKO_ERROR_IO]; // the table is in code order; unknown codes count as I/O failures
}

// Where udev reads rules from: the package installs into the first.
constexpr const char* installed_rule_paths[] = {"/usr/lib/udev/rules.d/60-pelko-dfu.rules",
                                                "/lib/udev/rules.d/60-pelko-dfu.rules",
                                                "/etc/udev/rules.d/60-pelko-dfu.rules", nullptr};

} // namespace

std::string permission_sentence(const char* const* rule_paths) {
    // Only existence is tested, in list order, and a list holding just nullptr goes straight to
    // the advice to install the rule.
    for (const char* const* path = rule_paths; *path; ++path)
        if (access(*path, F_OK) == 0)
            return std::string("No permission to open the board: the udev rule ") + *path +
                   " gives the plugdev group access; join it (usermod -aG plugdev NAME), log in again "
                   "and re-plug the board (or run as root).";
    return "No permission to open the board: install packaging/udev/60-pelko-dfu.rules of the source "
           "tree into /etc/udev/rules.d, join the plugdev group and re-plug the board (or run as root).";
}

const char* pelko_status_name(pelko_status status) {
    return entry_of(status).name;
}
const char* pelko_status_sentence(pelko_status status) {
    // A null answer means the platform has no sentence of its own for this status, and the texts
    // here apply.
    if (const char* sentence = platform_access_sentence(status)) return sentence;
    if (status == PELKO_ERROR_PERMISSION) {
        // Built at the first call and kept for the life of the process: the returned pointer stays
        // valid, but a rule installed later does not change the text.
        static const std::string sentence = permission_sentence(installed_rule_paths);
        return sentence.c_str();
    }
    return entry_of(status).sentence;
}
int pelko_exit_code(pelko_status status) {
    return entry_of(status).exit_code;
}

pelko_status pelko_status_from_libusb(int libusb_error) {
    // The platform may turn the code into another one before the mapping, so the cases match its
    // result rather than the raw error.
    switch (platform_usb_error(libusb_error)) {
    case LIBUSB_SUCCESS:
        return PELKO_OK;
    case LIBUSB_ERROR_ACCESS:
        return PELKO_ERROR_PERMISSION;
    case LIBUSB_ERROR_BUSY:
        return PELKO_ERROR_BUSY;
    case LIBUSB_ERROR_NO_DEVICE:
        return PELKO_ERROR_LINK_LOST;
    case LIBUSB_ERROR_PIPE:
        return PELKO_ERROR_STALL;
    case LIBUSB_ERROR_TIMEOUT:
        return PELKO_ERROR_TIMEOUT;
    default:
        return PELKO_ERROR_IO;
    }
}

pelko_status pelko_status_from_transfer(int transfer_status) {
    // Transfer statuses are a separate libusb enum and need their own mapping: a stall is
    // LIBUSB_TRANSFER_STALL here but LIBUSB_ERROR_PIPE above.
    switch (transfer_status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return PELKO_OK;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return PELKO_ERROR_LINK_LOST;
    case LIBUSB_TRANSFER_STALL:
        return PELKO_ERROR_STALL;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return PELKO_ERROR_TIMEOUT;
    // A cancelled transfer lands here too, so a caller that cancels on purpose has to tell that
    // apart before translating.
    default:
        return PELKO_ERROR_IO;
    }
}
