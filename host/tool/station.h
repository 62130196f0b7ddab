// pelkodfu station: runs until stopped (Ctrl-C, SIGTERM or --count boards), writes and verifies every
// board that arrives, once per attach, each on its own thread beside those in progress. Arrival is
// seen by scanning a board source (the USB bus, through board_watch); the view shows what each board
// is doing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "board_identity.h"
#include "cli.h"
#include "commands.h"
#include "image_manifest.h"
#include "operation_log.h"
#include "prepared_image.h"

// Where a station's boards come from: what is attached now (scan: paths, bus addresses and ids,
// nothing opened), the strings of what is attached (describe, called only when something arrived),
// and the board itself once it is served (open). Scans are scan_period_ms apart.
struct board_source {
    std::function<pelko_status(std::vector<board_record>* attached, std::string* detail)> scan;
    std::function<pelko_status(std::vector<board_record>* boards, std::string* detail)> describe;
    board_opener open;
    unsigned scan_period_ms;
};

// The boards on this machine's USB bus.
board_source usb_board_source();

// Serves image (prepared once, shared by every board; with a manifest, the image it names for each
// board, image then unused) and appends each board's record to log when its
// descriptor is open. A board that is gone from its path (or replaced there) when it is opened simply
// left: nothing is done to it, it counts toward nothing, and what now stands at its path is a new
// arrival. The process's exit code: 0 when every board passed, else that of the first that failed (a
// record that could not be kept fails too); 128 + the signal's number when a board was stopped
// mid-write. A station stopped between boards exits as its boards came out.
int run_station(const cli_options& options, const prepared_image& image, operation_log* log,
                const board_source& source, const image_manifest* manifest = nullptr);
