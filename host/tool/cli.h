// pelkodfu's command line: what the user asked for, parsed into one record, and the help texts (the
// general one with the exit codes, and one per command) drawn from the same tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board_requirements.h"
#include "board_selection.h"
#include "host_status.h"
#include "link_timeouts.h"
#include "run_record.h"

enum class cli_command { help, version, list, info, led, write, read, verify, reboot, shutdown, station };

// Every field has its default, so a record is built by naming only what differs.
struct cli_options {
    cli_command command = cli_command::help;
    // write, verify, station: the image (any format, "-": standard input); read: output
    std::string file = {};
    unsigned led_operation = 0; // led: ORLIX_LED_...
    std::string led_name = {};  // led: as given, e.g. "breathe-orange"
    uint64_t length = 0;        // read: bytes to read, 0 for the whole image
    bool verify = true;         // write: read back and compare afterwards
    std::string sha256 = {};    // write, verify, station: the image's expected digest, empty when not given
    std::string log_path = {};  // write, verify, station: the --log file, empty when not given
    bool json = false;
    board_choice choice = {.serial = {}, .path = {}, .all = false};
    link_timeouts timeouts = default_link_timeouts;
    bool wait = false;         // --wait: wait for the board to appear
    unsigned wait_seconds = 0; // --wait=SECONDS; 0: the default
    uint64_t count = 0;        // station: stop after this many boards; 0: run until stopped
    // station --http [ADDR:]PORT: the page's address (empty: no page) and port (0: any free one)
    std::string http_address = {};
    unsigned http_port = 0;
    std::vector<std::string> paths = {}, serials = {}; // station: every --path and --serial, as prefixes
    cli_command help_topic = cli_command::help;        // help: the command asked about, or help itself
    int verbosity = 0; // -v: 1 traces requests and transfers, 2 adds libusb's own messages
    bool readback =
        false; // write, verify, station: verify by reading the image back, not by the board's digest
    // write, station: the map of the bytes to write: a block-map file named (--bmap), none
    // (--no-bmap: every byte), or the file's data regions (--sparse-holes); else found beside IMAGE
    std::string bmap_path = {};
    bool no_bmap = false;
    bool sparse_holes = false;
    // write, station: every mapped block goes, even to a board that could say which it holds already
    bool no_delta = false;
    record_origin origin = {}; // --station-id (the host name when not given; main fills it) and --tag
    bool journal = false;      // write, verify, station: each record to the systemd journal too
    bool quiet = false;        // results only: no progress, no waiting lines
    // write, station: what a board must be before it is written (--require), the manifest that names
    // each product's image (--manifest, in place of IMAGE), the LED ring (off with --no-led) and
    // whether a board whose eMMC pre-EOL state is urgent is written all the same (--allow-worn).
    board_requirements requirements = {};
    std::string manifest_path = {};
    bool led = true;
    bool allow_worn = false;
};

// Parses the arguments after the program name. Options may come before or after the command, with
// their value as the next argument or after "=" (--serial=S); "--" ends the options. --help anywhere,
// or "help COMMAND", asks for a help text alone; --version for the version.
// PELKO_ERROR_USAGE with the reason in *detail when they do not make a command (an unknown word with
// the known one it most likely meant); options then keep only --json and the command word, if any, so
// that the failure is reported as asked.
pelko_status parse_command_line(const std::vector<std::string>& arguments, cli_options* options,
                                std::string* detail);

// True for "1-1", "3-1.2": a bus number, a dash and port numbers joined by dots.
bool is_port_path(const std::string& text);

// Commands, options and the exit code of every failure class.
std::string help_text();
// One command's usage, what it does and the options it takes.
std::string command_help_text(cli_command command);
// The command's word ("write"), as the command line and the record name it.
const char* command_word(cli_command command);
// "pelkodfu 1.4".
std::string version_text();
