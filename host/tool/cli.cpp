/*
 * Turns the command line into a cli_options record and writes the help texts, both from the same
 * two tables, so a row added to a table is both parsed and shown. parse_arguments walks the
 * arguments once: take_option looks each option up in option_entries and lets its taker write into
 * the record, while the remaining words are collected. Only then are the words read as help,
 * version or a command, and check_combinations judges the options against the command, so options
 * may stand before or after it. A wrong command line ends in usage_error, and parse_command_line
 * then restores the form in which the failure is to be reported.
 */
#include "cli.h"

#include <algorithm>
#include <cstdio>

#include "pelko_protocol.h"
#include "sha256.h"

namespace {

struct led_animation {
    const char* name;
    unsigned operation;
};
// take_command reads an operation of 0 as "no animation matched", so each entry needs a nonzero
// operation. The names are also spelled out in led's help and in its error message.
constexpr led_animation led_animations[] = {{"breathe-orange", ORLIX_LED_BREATHE_ORANGE},
                                            {"rotate-orange", ORLIX_LED_ROTATE_ORANGE},
                                            {"breathe-red", ORLIX_LED_BREATHE_RED}};

// What the options leave for the checks after them: the record, and what it does not keep.
struct parse_state {
    // Borrowed from the caller of parse_arguments: the takers write straight into that record, so
    // it is already partly filled when a later argument turns out to be wrong.
    cli_options* options;
    // These wait until all arguments are read: length_given and no_verify are needed by
    // check_combinations, and help_asked and version_asked choose the path in parse_arguments.
    bool length_given, no_verify, help_asked, version_asked;
};

// Returns the status so that a check can report and leave in one return statement. The reason
// replaces what *detail held, so a caller gets one message, not a list.
pelko_status usage_error(std::string* detail, const std::string& reason) {
    *detail = reason;
    return PELKO_ERROR_USAGE;
}

bool parse_number(const std::string& text, uint64_t* value) {
    return parse_unsigned(text, value);
}

// "8080", "0.0.0.0:8080", "[::1]:8080": the page's address (127.0.0.1 unless named) and port.
pelko_status parse_http_address(const std::string& text, cli_options* options, std::string* detail) {
    // The last colon separates the port, so the colons of an IPv6 address stay with the address:
    // "[::1]:8080" splits into "[::1]" and "8080". Without a colon the whole text is the port.
    size_t colon = text.rfind(':');
    std::string address = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    // The brackets only keep the address apart from the port and are not stored: "[::1]" becomes
    // "::1".
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    uint64_t port = 0;
    if (address.empty() || !parse_number(colon == std::string::npos ? text : text.substr(colon + 1), &port) ||
        port > 65535)
        return usage_error(detail, "--http takes [ADDR:]PORT, a port from 0 to 65535 (e.g. 8080 or "
                                   "0.0.0.0:8080)");
    // Never empty here, which check_combinations relies on: a nonempty address is its sign that
    // --http was given.
    options->http_address = address;
    options->http_port = unsigned(port);
    return PELKO_OK;
}

// A time limit of a command-line option: from 1 ms to a day.
pelko_status take_milliseconds(const char* name, const std::string& text, unsigned* value,
                               std::string* detail) {
    // The upper limit is 24 * 60 * 60 * 1000 = 86400000, which fits a 32-bit unsigned, so the
    // conversion below loses nothing. *value keeps its default when the text is refused.
    uint64_t number = 0;
    if (!parse_number(text, &number) || number == 0 || number > 86400000)
        return usage_error(detail, std::string(name) + " takes milliseconds, from 1 to 86400000");
    *value = unsigned(number);
    return PELKO_OK;
}

// Takes one option's value (nullptr: none given) into the parse; PELKO_ERROR_USAGE when it is wrong.
using option_taker = pelko_status (*)(parse_state* state, const char* value, std::string* detail);

// Options as the help shows them and as they are taken: `name` is what the command line gives,
// `short_name` the whole argument that stands for it.
struct option_entry {
    // Written with its two dashes, as find_option compares it whole. option_suggestion reads the
    // third character of each name, so every name needs at least one letter after the dashes.
    const char* name;
    // This also steers the parsing: with nullptr, take_option refuses --name=VALUE and leaves the
    // next argument alone.
    const char* value; // the value's name in the help, nullptr for a flag
    const char* help;
    // A plain function pointer, so a taker can be a lambda without captures and the table stays
    // constexpr; whatever a taker needs has to come in through state.
    option_taker take;
    // take_option passes nullptr as the value for a short name, so only an option that can do
    // without a value may have one.
    const char* short_name = nullptr;
    // The exception is a next argument made of digits alone, which take_option also accepts as the
    // value. The taker must handle nullptr, which it gets when no value was given.
    bool optional_value = false; // the value only as --option=VALUE
};
// The order of the rows is visible: the help lists options in this order, and suggestions prefer
// the earlier row, so "-s" suggests --serial and not --sha256. Takers of a required value read it
// without a null check, since take_option refuses the option before calling them when the value is
// missing.
constexpr option_entry option_entries[] = {
    {"--serial", "S", "the board with USB serial number S",
     [](parse_state* state, const char* value, std::string* detail) {
         // An empty value arrives from "--serial=" or an empty argument. A station matches serials
         // by prefix, and an empty prefix would match every board.
         if (!*value) return usage_error(detail, "--serial needs a serial number");
         // choice.serial keeps the last serial given and serials keeps them all. Commands other
         // than station are refused with more than one, so for them the two agree.
         state->options->choice.serial = value;
         state->options->serials.push_back(value);
         return PELKO_OK;
     }},
    {"--path", "BUS-PORT", "the board at this USB port, e.g. 1-1 or 3-1.2 (see list)",
     [](parse_state* state, const char* value, std::string* detail) {
         if (!is_port_path(value))
             return usage_error(detail, "--path takes BUS-PORT[.PORT...], e.g. 1-1 or 3-1.2");
         // Kept twice, as for --serial: the single choice for a one-board command and the list for
         // a station's filter.
         state->options->choice.path = value;
         state->options->paths.push_back(value);
         return PELKO_OK;
     }},
    {"--all", nullptr,
     "every attached board (or every one that matches) in parallel, with one progress line each "
     "and a summary; read writes OUTPUT.SERIAL for each board (OUTPUT.SERIAL.PATH when boards "
     "share a serial, OUTPUT.PATH when a serial is unreadable)",
     [](parse_state* state, const char*, std::string*) {
         state->options->choice.all = true;
         return PELKO_OK;
     }},
    {"--no-verify", nullptr, "write, station: skip the verification",
     [](parse_state* state, const char*, std::string*) {
         // Held in the parse state in its negative form; parse_arguments turns it into
         // options->verify once the checks have passed over it.
         state->no_verify = true;
         return PELKO_OK;
     }},
    {"--readback", nullptr,
     "write, verify, station: verify by reading the image back, also from a board that offers its own "
     "digest of the stored image",
     [](parse_state* state, const char*, std::string*) {
         state->options->readback = true;
         return PELKO_OK;
     }},
    {"--bmap", "FILE",
     "write, verify, station: write (verify) only the ranges the block-map file FILE maps (without it "
     "IMAGE.bmap beside IMAGE is used when there is one); the ranges' checksums are checked before any "
     "board is touched",
     [](parse_state* state, const char* value, std::string* detail) {
         if (!*value) return usage_error(detail, "--bmap needs a file name");
         state->options->bmap_path = value;
         return PELKO_OK;
     }},
    {"--no-bmap", nullptr,
     "write, verify, station: write (verify) every byte of IMAGE, even with a block map beside it",
     [](parse_state* state, const char*, std::string*) {
         state->options->no_bmap = true;
         return PELKO_OK;
     }},
    {"--no-delta", nullptr,
     "write, station: send every mapped block, even to a board whose block digests show that it holds "
     "some of them already",
     [](parse_state* state, const char*, std::string*) {
         state->options->no_delta = true;
         return PELKO_OK;
     }},
    {"--sparse-holes", nullptr,
     "write, verify, station: IMAGE is a sparse raw file with no block map: write (verify) only its data "
     "regions (the holes as the file system reports them)",
     [](parse_state* state, const char*, std::string*) {
         state->options->sparse_holes = true;
         return PELKO_OK;
     }},
    {"--wait", "SECONDS",
     "wait until a matching board is attached, then run the command; without SECONDS (the next "
     "argument is SECONDS only when it is a number) forever on a terminal, 300 s otherwise. Ctrl-C ends "
     "the wait",
     [](parse_state* state, const char* value, std::string* detail) {
         // Stays 0 when --wait comes without SECONDS. As a 0 typed by the user is refused,
         // wait_seconds 0 can only mean that no limit was named.
         uint64_t seconds = 0;
         state->options->wait = true;
         if (value && (!parse_number(value, &seconds) || seconds == 0 || seconds > 86400))
             return usage_error(detail, "--wait SECONDS takes seconds, from 1 to 86400");
         state->options->wait_seconds = unsigned(seconds);
         return PELKO_OK;
     },
     nullptr, true},
    {"--count", "N", "station: stop after N boards served, whatever their results (a failed one counts)",
     [](parse_state* state, const char* value, std::string* detail) {
         // The number goes straight into the record. check_combinations takes a count above 0 as
         // the sign that --count was given, so 0 has to be refused here.
         if (!parse_number(value, &state->options->count) || state->options->count == 0)
             return usage_error(detail, "--count takes a number of boards, at least 1");
         return PELKO_OK;
     }},
    {"--http", "[ADDR:]PORT",
     "station: serve a live page of the station at http://ADDR:PORT/ (ADDR 127.0.0.1 unless named; "
     "read-only; PORT 0 takes a free port and prints it)",
     [](parse_state* state, const char* value, std::string* detail) {
         return parse_http_address(value, state->options, detail);
     }},
    {"--sha256", "HEX", "write, verify, station: refuse the image unless its SHA-256 (decompressed) is HEX",
     [](parse_state* state, const char* value, std::string* detail) {
         if (!is_sha256_hex(value)) return usage_error(detail, "--sha256 takes 64 hex digits");
         // Stored as typed, with the case of its digits unchanged.
         state->options->sha256 = value;
         return PELKO_OK;
     }},
    {"--log", "FILE",
     "write, verify, station: append each board's record (as --json prints it) to FILE as one line when "
     "its operation ends",
     [](parse_state* state, const char* value, std::string* detail) {
         if (!*value) return usage_error(detail, "--log needs a file name");
         state->options->log_path = value;
         return PELKO_OK;
     }},
    {"--journal", nullptr,
     "write, verify, station: send each board's record to the systemd journal too, as PELKO_* fields",
     [](parse_state* state, const char*, std::string*) {
         state->options->journal = true;
         return PELKO_OK;
     }},
    {"--tag", "TEXT", "the job or lot that the records name (tag)",
     [](parse_state* state, const char* value, std::string*) {
         // An empty text is accepted here, unlike for --station-id.
         state->options->origin.tag = value;
         return PELKO_OK;
     }},
    {"--station-id", "TEXT", "the station that the records name (station_id; default: the host name)",
     [](parse_state* state, const char* value, std::string* detail) {
         if (!*value) return usage_error(detail, "--station-id needs a name");
         state->options->origin.station_id = value;
         return PELKO_OK;
     }},
    {"--require", "KEY=VALUE",
     "write, station: write only a board that meets it (repeatable, all must hold): product=0x2712, "
     "min-flash=BYTES, version=TEXT (the board's whole version), max-emmc-life=N (neither eMMC life time "
     "estimate above N, 1 = 0-10% used ... 11 = exceeded; a board whose health cannot be read is refused). "
     "A board that fails is refused with wrong_board (exit 17) and not written",
     [](parse_state* state, const char* value, std::string* detail) {
         // Each --require adds to the same requirements record, which is how repeated ones come to
         // hold together.
         return add_board_requirement(value, &state->options->requirements, detail);
     }},
    {"--manifest", "FILE",
     "write, station: in place of IMAGE, a JSON file that names the image (and its SHA-256) per product id "
     "and least flash size; a board it names no image for is refused with wrong_board (exit 17)",
     [](parse_state* state, const char* value, std::string* detail) {
         if (!*value) return usage_error(detail, "--manifest needs a file name");
         state->options->manifest_path = value;
         return PELKO_OK;
     }},
    {"--no-led", nullptr,
     "station, write --all: leave the boards' LED rings alone (else rotate-orange while a board is written, "
     "breathe-orange when it passed, breathe-red when it failed or was refused)",
     [](parse_state* state, const char*, std::string*) {
         // The LEDs are on by default, so check_combinations can read led == false as "--no-led
         // was given".
         state->options->led = false;
         return PELKO_OK;
     }},
    {"--allow-worn", nullptr,
     "write, station: also write a board whose eMMC pre-EOL state is urgent (refused otherwise with "
     "wrong_board, exit 17), with a warning in its report",
     [](parse_state* state, const char*, std::string*) {
         state->options->allow_worn = true;
         return PELKO_OK;
     }},
    {"--length", "N",
     "read: N bytes (decimal or 0x hex); without it the whole image is read, which ends at a short packet "
     "or, when its size is a multiple of 512, after --idle-timeout without data; it never takes more than "
     "the board's flash size",
     [](parse_state* state, const char* value, std::string* detail) {
         // Points into the record, so parse_number stores the length there directly and the range
         // is checked on the stored value.
         uint64_t* length = &state->options->length;
         if (!parse_number(value, length) || *length == 0 || *length > PELKO_READ_LENGTH_MAX)
             return usage_error(detail, "--length takes a number of bytes from 1 to " +
                                            std::to_string(PELKO_READ_LENGTH_MAX));
         state->length_given = true;
         return PELKO_OK;
     }},
    {"--json", nullptr,
     "results as JSON on standard output: each board's record (its fields in the manual page), sizes in "
     "bytes, rates in bytes per second",
     [](parse_state* state, const char*, std::string*) {
         state->options->json = true;
         return PELKO_OK;
     }},
    {"--quiet", nullptr, "results only: no progress, no waiting lines on standard error",
     [](parse_state* state, const char*, std::string*) {
         state->options->quiet = true;
         return PELKO_OK;
     },
     "-q"},
    {"--timeout", "MS", "time limit of a control request (default 10000)",
     [](parse_state* state, const char* value, std::string* detail) {
         return take_milliseconds("--timeout", value, &state->options->timeouts.control_ms, detail);
     }},
    {"--bulk-timeout", "MS", "time an image transfer may go without moving a byte (default 10000)",
     [](parse_state* state, const char* value, std::string* detail) {
         return take_milliseconds("--bulk-timeout", value, &state->options->timeouts.bulk_ms, detail);
     }},
    {"--idle-timeout", "MS", "read: time without data that ends a whole-image read (default 2000)",
     [](parse_state* state, const char* value, std::string* detail) {
         return take_milliseconds("--idle-timeout", value, &state->options->timeouts.idle_ms, detail);
     }},
    {"--verbose", nullptr, "trace requests and transfers on standard error; twice: libusb's messages too",
     [](parse_state* state, const char*, std::string*) {
         // Counted rather than set: "-v" gives 1, "-vv" or "-v --verbose" gives 2.
         ++state->options->verbosity;
         return PELKO_OK;
     },
     "-v"},
    {"--version", nullptr, "the program's version (with --json as JSON)",
     [](parse_state* state, const char*, std::string*) {
         // Only noted, so that options after it still count: "--version --json" and "--json
         // --version" give the same result.
         state->version_asked = true;
         return PELKO_OK;
     },
     "-V"},
    {"--help", nullptr, "this text; with a command, that command's help",
     [](parse_state* state, const char*, std::string*) {
         state->help_asked = true;
         return PELKO_OK;
     },
     "-h"},
};

// One row per command, used by the parser for word, command and argument and by the help for the
// rest. Neither "help" nor "version" has a row: the word help is handled before the table is
// searched, and the version is reached only through its option.
struct command_entry {
    const char* word;
    cli_command command;
    // The square brackets of "[IMAGE]" are help text only. take_command sees just whether this is
    // nullptr, and drops the argument itself when --manifest supplies the images.
    const char* argument; // its name in the help, nullptr when the command takes none
    const char* summary;  // one line in the general help
    const char* details;  // the command's help
    // Read for the help alone. What is refused with a command is decided in check_combinations, so
    // a new option needs a look at both places. A name that matches no row of option_entries
    // simply does not appear in the help.
    const char* options;  // the options it takes besides those every command takes (common_options)
};
constexpr const char* common_options = "--json --tag --station-id --quiet --verbose --help";
constexpr const char* board_options = "--serial --path --all --wait --timeout";
constexpr command_entry command_entries[] = {
    {"list", cli_command::list, nullptr, "every attached board: path, serial, product, id, speed",
     "Lists every attached board: its bus-port path, USB serial number, product, product id and "
     "speed. A board that cannot be opened shows why in place of its serial number. With --wait, once a "
     "board (that matches --serial or --path) is attached.",
     "--serial --path --wait"},
    {"info", cli_command::info, nullptr, "program version, flash size, eMMC health, bridge serial",
     "Shows the version of the board's program, the size of its flash, the eMMC health registers "
     "(life time estimates and pre-EOL state, decoded) and the bridge's serial number. An eMMC query "
     "or bridge serial that comes back empty or failed is shown so and fails the command (exit 16).",
     board_options},
    {"led", cli_command::led, "ANIMATION", "start an LED ring animation",
     "Starts an LED ring animation: breathe-orange, rotate-orange or breathe-red, and prints what "
     "the bridge answered; an empty answer or one that says the bridge tool could not run fails "
     "(exit 16).",
     board_options},
    {"write", cli_command::write, "[IMAGE]", "upload IMAGE, then verify it on the board",
     "Uploads IMAGE to the board's firmware image, then verifies it. A board that reports its uploads "
     "is asked at once whether it stored every byte, and verifies by its own SHA-256 of its stored "
     "image; a board that does not (or --readback) has the image read back and compared. Without that "
     "report the board acknowledges an upload whether or not it could open its image: keep the "
     "verification to know that the image arrived. With --manifest, IMAGE is left out: each board gets the "
     "image the manifest names for its product; --require refuses boards before they are written. With a "
     "block map (IMAGE.bmap beside IMAGE, or --bmap), an Android sparse image, or --sparse-holes, a board "
     "that takes sparse uploads gets only the mapped ranges and verifies them by its digest of them; the "
     "rest of its storage stays as it was. Other boards get every byte. A board that hashes named ranges "
     "first gives its digest of each 1 MiB block of the mapped ranges, and only the blocks that differ "
     "from the image's are sent and verified (not with --no-delta). A board whose eMMC pre-EOL state is "
     "urgent is refused unless --allow-worn.",
     "--serial --path --all --wait --no-verify --readback --bmap --no-bmap --sparse-holes --no-delta "
     "--sha256 --log --journal --require --manifest --no-led --allow-worn "
     "--timeout --bulk-timeout"},
    {"read", cli_command::read, "OUTPUT", "download the board's image into OUTPUT",
     "Downloads the board's firmware image into OUTPUT: --length bytes, or the whole image. OUTPUT - "
     "writes the image to standard output, and the report goes to standard error.",
     "--serial --path --all --wait --length --timeout --bulk-timeout --idle-timeout"},
    {"verify", cli_command::verify, "IMAGE", "check that the board's image starts with IMAGE",
     "Checks that the board's image starts with IMAGE: by the board's SHA-256 of as many bytes of its "
     "stored image as IMAGE holds where it offers one, else (or with --readback) by reading those bytes "
     "back and comparing them with IMAGE. An image with a map (as write takes it: a block map, an "
     "Android sparse image, --sparse-holes) is judged on its mapped ranges alone, as write wrote them.",
     "--serial --path --all --wait --readback --bmap --no-bmap --sparse-holes --sha256 --log --journal "
     "--timeout --bulk-timeout"},
    {"reboot", cli_command::reboot, nullptr, "reboot the board",
     "Reboots the board: it leaves the bus and comes back once it has booted.", board_options},
    {"shutdown", cli_command::shutdown, nullptr, "power the board off", "Powers the board off.",
     board_options},
    {"station", cli_command::station, "[IMAGE]", "write and verify IMAGE on every board that arrives",
     "A flashing station: runs until Ctrl-C (or --count boards) and writes and verifies IMAGE on every "
     "board that arrives, once per attach, in parallel with the boards in progress; a board unplugged and "
     "plugged in again is done again. --path and --serial (both may repeat) take prefixes: --path 1-1 "
     "serves 1-1 and the boards behind it (1-1.2), --serial 4A serves serials starting with 4A. One result "
     "line per board on standard output (a JSON line each with --json), live progress on standard error, "
     "and a summary at the end: counts per result, the boards that failed and why, boards per hour. With "
     "--manifest (in place of IMAGE) each board gets its product's image. --require and the manifest refuse "
     "a board before it is written, as does an eMMC whose pre-EOL state is urgent (unless --allow-worn). "
     "The board's LED ring rotates orange while it is written, breathes orange when it passed, red when it "
     "failed or was refused (not with --no-led).",
     "--serial --path --no-verify --readback --bmap --no-bmap --sparse-holes --no-delta --count --http "
     "--sha256 --log --journal --require --manifest --no-led "
     "--allow-worn "
     "--timeout --bulk-timeout"},
};

// Counts the characters of a line without its newline.
constexpr size_t help_width = 79;

// Appends text as words filled into lines of help_width columns, the first after `first`, the
// others indented by `indent` spaces.
void append_wrapped(std::string* out, const std::string& first, const std::string& text, size_t indent) {
    // The prefix counts towards the width of the first line. An empty text still yields the prefix
    // as a line of its own.
    std::string line = first;
    size_t start = 0;
    // Keeps a space from being put before the first word of a line, since the prefix or the
    // indentation already provides the gap. It also lets a word too long for any line stand alone
    // and run over, instead of wrapping without end.
    bool line_has_word = false;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(start, end - start);
        start = end + 1;
        // The 1 is the space before the word: after 70 columns a word of 8 still fits (79), and
        // one of 9 starts a new line.
        if (line_has_word && line.size() + 1 + word.size() > help_width) {
            *out += line + "\n";
            line = std::string(indent, ' ');
            line_has_word = false;
        }
        if (line_has_word) line += ' ';
        line += word;
        line_has_word = true;
    }
    *out += line + "\n";
}

// "  --serial S            the board with ..." for each option in the space-separated names.
void append_options(std::string* out, const std::string& names) {
    for (const option_entry& option : option_entries) {
        // The spaces around both the list and the name make this a match of whole names: a name
        // that is merely the beginning of a listed one is not found.
        bool wanted = (" " + names + " ").find(std::string(" ") + option.name + " ") != std::string::npos;
        if (!wanted) continue;
        std::string value = !option.value           ? ""
                            : option.optional_value ? std::string(" [") + option.value + "]"
                                                    : std::string(" ") + option.value;
        // With a short name the column reads "  -q, --quiet".
        std::string first = std::string("  ") +
                            (option.short_name ? std::string(option.short_name) + ", " : "") + option.name +
                            value;
        // Pads to the help column, but resize also cuts. Name and value together have to stay
        // within 23 columns to remain whole with a gap after them; "  --require KEY=VALUE" takes
        // 21.
        first.resize(24, ' ');
        append_wrapped(out, first, option.help, 24);
    }
}

// Exact and case-sensitive. The result points into the constant table, so it stays valid for the
// whole run and is not to be freed; nullptr means there is no such command.
const command_entry* find_command(const std::string& word) {
    for (const command_entry& entry : command_entries)
        if (word == entry.word) return &entry;
    return nullptr;
}

// The name must come with its dashes and without "=VALUE"; take_option cuts the value off first.
// Returns nullptr when no row has that name.
const option_entry* find_option(const std::string& name) {
    for (const option_entry& option : option_entries)
        if (name == option.name) return &option;
    return nullptr;
}

// The edits (a letter added, dropped or changed) that turn a into b.
size_t edit_distance(const std::string& a, const std::string& b) {
    // One row of the usual distance table is enough: after round i, row[j] holds the edits that
    // turn the first i letters of a into the first j letters of b. At the start i is 0, so row[j]
    // is j letters added.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // The value up and to the left of the cell being computed. It has to be carried along,
        // because the row is overwritten in place.
        size_t diagonal = row[0];
        // Turning i letters into none takes i drops.
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            // The cheapest of dropping a letter of a, adding one of b, or keeping or changing the
            // current one, which costs 0 or 1. There is no swap, so "wirte" to "write" costs 2.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known word closest to a mistyped one: one that starts with it (--ser), else the nearest within
// a third of its length (--nobmap, wirte); empty when none is that close.
template <typename Words> std::string closest_word(const std::string& typed, const Words& words) {
    std::string best;
    // One above the largest distance accepted, since the comparison below is strict. Five letters
    // typed give max(2, 1) + 1 = 3, so up to 2 edits pass; twelve letters allow 4.
    size_t best_distance = std::max<size_t>(2, typed.size() / 3) + 1;
    for (const std::string& word : words) {
        // An abbreviation counts as one edit however much is missing: "--ser" is three letters
        // short of "--serial" but scores 1. It needs more than three characters typed, because
        // "--s" alone would fit many names.
        size_t distance = word.starts_with(typed) && typed.size() > 3 ? 1 : edit_distance(typed, word);
        // On a tie the earlier word stays, so "--no-" suggests --no-verify, the first of the
        // options that begin with it.
        if (distance < best_distance) {
            best = word;
            best_distance = distance;
        }
    }
    return best;
}

// Gives an empty string for an empty suggestion, so callers can append the result to their message
// without a check.
std::string did_you_mean(const std::string& suggestion) {
    return suggestion.empty() ? "" : " (did you mean " + suggestion + "?)";
}

// What an unknown option most likely meant: "-s" the first long option of that letter (--serial), a
// long one the closest (--nobmap: --no-bmap).
std::string option_suggestion(const std::string& name) {
    std::vector<std::string> names;
    for (const option_entry& option : option_entries)
        names.push_back(option.name);
    if (name.size() == 2 && name[0] == '-') {
        // Index 2 is the first letter after the two dashes. Table order decides between options
        // that share a letter: "-p" gives --path.
        for (const std::string& candidate : names)
            if (candidate[2] == name[1]) return candidate;
        return "";
    }
    // A long name typed with one dash gets its second one before the comparison, so "-wait"
    // becomes "--wait" and matches exactly.
    return closest_word(name.starts_with("--") ? name : "-" + name, names);
}

// Covers the command words of the table only, so "help" is never suggested. "stat" leads to
// station as an abbreviation, "wirte" to write at two edits.
std::string command_suggestion(const std::string& word) {
    std::vector<std::string> words;
    for (const command_entry& entry : command_entries)
        words.push_back(entry.word);
    return closest_word(word, words);
}

// False for an empty text. is_port_path needs that to refuse empty parts, as in "1-" or "1-1..2",
// and take_option to leave an empty argument alone.
bool digits_only(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

// Checks the form alone, not whether such a port exists. "3-1.2" is read as bus "3", then the
// ports "1" and "2", each of which must be digits only.
bool is_port_path(const std::string& text) {
    size_t dash = text.find('-');
    if (dash == std::string::npos || !digits_only(text.substr(0, dash))) return false;
    // Everything after the first dash. A second dash ends up in one of the port parts and fails
    // the digit test there.
    std::string ports = text.substr(dash + 1);
    size_t start = 0;
    for (;;) {
        size_t dot = ports.find('.', start);
        if (!digits_only(ports.substr(start, dot == std::string::npos ? std::string::npos : dot - start)))
            return false;
        // The last part has just passed the digit test, so the whole text is good.
        if (dot == std::string::npos) return true;
        // After a trailing dot, as in "1-1.", start equals the length of ports; substr then yields
        // an empty part, which the next round refuses.
        start = dot + 1;
    }
}

namespace {

// One argument that starts with '-': an option of the table, by its whole short name or as --name,
// --name=VALUE or --name VALUE (the next argument, taken from *next).
pelko_status take_option(const std::vector<std::string>& arguments, size_t* next, parse_state* state,
                         std::string* detail) {
    // *next moves past the option at once, so from here on it names the argument that may be the
    // value.
    const std::string& argument = arguments[(*next)++];
    // A short name is the whole argument; -vv is -v twice.
    const std::string short_name = argument == "-vv" ? "-v" : argument;
    for (const option_entry& entry : option_entries) {
        // Short names are compared with the whole argument, so they cannot be bundled or carry a
        // value: "-qv" and "-q=1" both end as unknown options.
        if (!entry.short_name || short_name != entry.short_name) continue;
        // The first of the two calls; its status can be ignored because the taker of --verbose
        // always returns PELKO_OK.
        if (argument == "-vv") entry.take(state, nullptr, detail);
        return entry.take(state, nullptr, detail);
    }
    // Only the first '=' separates, so "--require=product=0x2712" gives the name --require and the
    // value "product=0x2712".
    size_t equals = argument.find('=');
    std::string name = argument.substr(0, equals);
    // A single-dash argument is not looked up at all; it can only be reported as unknown, with a
    // suggestion.
    const option_entry* option = argument.rfind("--", 0) == 0 ? find_option(name) : nullptr;
    if (!option) return usage_error(detail, "unknown option " + name + did_you_mean(option_suggestion(name)));
    std::string value;
    if (equals != std::string::npos) {
        if (!option->value) return usage_error(detail, name + " takes no value");
        // May be empty: "--tag=" hands an empty value to the taker, which decides whether that is
        // allowed.
        value = argument.substr(equals + 1);
    } else if (option->value && !option->optional_value) {
        if (*next >= arguments.size()) return usage_error(detail, name + " needs a value");
        // Taken whatever it looks like, even with a leading dash: "--tag --json" sets the tag to
        // "--json".
        value = arguments[(*next)++];
    } else if (option->optional_value && *next < arguments.size() && digits_only(arguments[*next])) {
        value = arguments[(*next)++]; // an optional value is the next argument only when a number
    }
    // Tells an empty value from none. The last test covers an optional value taken from the next
    // argument, which is never empty as it consists of digits. A flag or a bare --wait leaves this
    // false, and the taker gets nullptr.
    bool given = equals != std::string::npos || (option->value && !option->optional_value) || !value.empty();
    // The pointer refers to the local string and is valid only during the call, so a taker has to
    // copy what it keeps.
    return option->take(state, given ? value.c_str() : nullptr, detail);
}

// "help [COMMAND]" and "--help" with or without a command: a help text alone.
pelko_status take_help(const std::vector<std::string>& words, bool help_word, cli_options* options,
                       std::string* detail) {
    // Where the command word stands: "help write" has it at index 1, "write --help" at index 0.
    // With --help, words after the command are not looked at.
    size_t topic = help_word ? 1 : 0;
    if (help_word && words.size() > 2) return usage_error(detail, "help takes at most one command");
    if (words.size() > topic) {
        const command_entry* entry = find_command(words[topic]);
        if (!entry)
            return usage_error(detail, "unknown command " + words[topic] +
                                           did_you_mean(command_suggestion(words[topic])));
        options->help_topic = entry->command;
    }
    // The topic is kept apart from the command: "write --help" has the command help and the topic
    // write. Without a topic, help_topic keeps its default.
    options->command = cli_command::help;
    return PELKO_OK;
}

// The command and its argument.
pelko_status take_command(const std::vector<std::string>& words, cli_options* options, std::string* detail) {
    // Runs after all options are taken, because the number of words allowed depends on --manifest,
    // which may stand after the command.
    if (words.empty()) return usage_error(detail, "no command given");
    const command_entry* found = find_command(words[0]);
    if (!found)
        return usage_error(detail,
                           "unknown command " + words[0] + did_you_mean(command_suggestion(words[0])));
    // With --manifest, write and station take their images from it.
    bool manifest = !options->manifest_path.empty() &&
                    (found->command == cli_command::write || found->command == cli_command::station);
    // Checked ahead of the general count for the sake of a clearer message than "takes no
    // argument".
    if (manifest && words.size() == 2)
        return usage_error(detail, "--manifest names the images: give no IMAGE");
    // Without --manifest the image is required despite the "[IMAGE]" of the help: a bare "write"
    // fails with "write takes one argument".
    size_t arguments_taken = found->argument && !manifest ? 1 : 0;
    if (words.size() != arguments_taken + 1)
        return usage_error(detail,
                           words[0] + (arguments_taken ? " takes one argument" : " takes no argument"));
    // check_combinations reads this, so it has to be set before that runs.
    options->command = found->command;
    if (found->command == cli_command::led) {
        for (const led_animation& animation : led_animations)
            if (words[1] == animation.name) options->led_operation = animation.operation;
        // Still 0 from the reset in parse_arguments when no name matched.
        if (options->led_operation == 0)
            return usage_error(detail, "led takes breathe-orange, rotate-orange or breathe-red");
        options->led_name = words[1];
    } else if (arguments_taken == 1) {
        // A lone "-" arrives here like a file name, since parse_arguments never treats it as an
        // option.
        options->file = words[1];
    }
    return PELKO_OK;
}

// Options that do not go with the command.
pelko_status check_combinations(const parse_state& state, std::string* detail) {
    // Needs a command already accepted by take_command. The checks stop at the first conflict, so
    // their order decides which message is shown when several apply.
    const cli_options& options = *state.options;
    if (state.length_given && options.command != cli_command::read)
        return usage_error(detail, "--length goes with read");
    // A single read may use "-", as there is just one image for standard output.
    if (options.command == cli_command::read && options.choice.all && options.file == "-")
        return usage_error(detail, "read --all writes a file per board: it takes no - (standard output)");
    bool station = options.command == cli_command::station;
    if (state.no_verify && options.command != cli_command::write && !station)
        return usage_error(detail, "--no-verify goes with write and station");
    // A count or an address that still has its default means the option was not given, so neither
    // needs a flag in the parse state.
    if (options.count > 0 && !station) return usage_error(detail, "--count goes with station");
    if (!options.http_address.empty() && !station) return usage_error(detail, "--http goes with station");
    // Only a station serves several filters; a one-board command would use one and drop the others.
    if (!station && options.serials.size() > 1)
        return usage_error(detail, "--serial is given twice: only station takes several");
    if (!station && options.paths.size() > 1)
        return usage_error(detail, "--path is given twice: only station takes several");
    if (station && (options.choice.all || options.wait))
        return usage_error(detail, "station serves every board that arrives: it takes no --all or --wait");
    // The commands that work from an image given by the user; read does not belong to them, as it
    // produces one.
    bool image_command =
        options.command == cli_command::write || options.command == cli_command::verify || station;
    if (!image_command && !options.sha256.empty())
        return usage_error(detail, "--sha256 goes with write, verify and station");
    if (!image_command && !options.log_path.empty())
        return usage_error(detail, "--log goes with write, verify and station");
    if (!image_command && options.journal)
        return usage_error(detail, "--journal goes with write, verify and station");
    if (!image_command && options.readback)
        return usage_error(detail, "--readback goes with write, verify and station");
    // Narrower than image_command: verify is left out, since requirements, manifests and worn
    // flash matter only before a write.
    bool writes = options.command == cli_command::write || station;
    const board_requirements& required = options.requirements;
    bool restricted = required.product || required.min_flash || required.version || required.max_emmc_life;
    if (!writes && (restricted || !options.manifest_path.empty()))
        return usage_error(detail, "--require and --manifest go with write and station");
    if (!options.manifest_path.empty() && !options.sha256.empty())
        return usage_error(detail, "--manifest gives each image's SHA-256: it takes no --sha256");
    // A write without --all does not use the LED rings, so there --no-led is refused rather than
    // ignored.
    if (!options.led && !station && !(options.command == cli_command::write && options.choice.all))
        return usage_error(detail, "--no-led goes with station and write --all");
    if (options.allow_worn && !writes) return usage_error(detail, "--allow-worn goes with write and station");
    if (state.no_verify && options.readback)
        return usage_error(detail, "--readback and --no-verify exclude each other");
    // Adds up truth values, so maps is how many of the three options were given, from 0 to 3. The
    // checks below use it twice: above 0 for the command, above 1 for the conflict among them.
    int maps = !options.bmap_path.empty() + options.no_bmap + options.sparse_holes;
    if (maps > 0 && options.command != cli_command::write && options.command != cli_command::verify &&
        !station)
        return usage_error(detail, "--bmap, --no-bmap and --sparse-holes go with write, verify and station");
    if (maps > 1) return usage_error(detail, "--bmap, --no-bmap and --sparse-holes exclude each other");
    if (options.no_delta && !writes) return usage_error(detail, "--no-delta goes with write and station");
    if (maps > 0 && !options.manifest_path.empty())
        return usage_error(detail, "--bmap, --no-bmap and --sparse-holes go with IMAGE, not with --manifest");
    return PELKO_OK;
}

} // namespace

namespace {

// A command line that does not parse still gets its failure in the form it asked for: JSON with
// --json, and the record names the command when one of its words is one.
void keep_output_form(const std::vector<std::string>& arguments, cli_options* options) {
    // Parsing may have stopped before it reached --json or the command, so both are reset and
    // found again from the raw arguments. Help is the fallback when no command word turns up.
    options->json = false;
    options->command = cli_command::help;
    const command_entry* command = nullptr;
    for (const std::string& argument : arguments) {
        // After "--" a "--json" is a plain word, as it is for parse_arguments.
        if (argument == "--") break;
        options->json |= argument == "--json";
        // The first command word wins: once command is set, the left side of the test is false and
        // later words are not looked up.
        if (!command && (command = find_command(argument))) options->command = command->command;
    }
}

// *options is reset first, because some takers add to what is there (the serial and path lists,
// the verbosity) and would otherwise build on an earlier parse.
pelko_status parse_arguments(const std::vector<std::string>& arguments, cli_options* options,
                             std::string* detail) {
    *options = {};
    // Filled by position, so the order of the fields in parse_state matters here.
    parse_state state{options, false, false, false, false};
    std::vector<std::string> words;
    bool options_ended = false;
    // No step in the loop header: take_option advances next itself, by one argument or by two when
    // it takes a value.
    for (size_t next = 0; next < arguments.size();) {
        const std::string& argument = arguments[next];
        // A lone "-" is a word, because it stands for standard input or output. After "--"
        // everything is a word, whatever it starts with.
        if (options_ended || argument.size() < 2 || argument[0] != '-') {
            words.push_back(argument);
            ++next;
        } else if (argument == "--") {
            options_ended = true;
            ++next;
        } else if (pelko_status status = take_option(arguments, &next, &state, detail); status != PELKO_OK) {
            return status;
        }
    }
    // Only the first word counts, so a file named "help" can still be an argument: "write help"
    // uploads it.
    bool help_word = !words.empty() && words[0] == "help";
    // Comes before the version and the command checks, so help is given even when the command is
    // absent, lacks its argument or has options that conflict. An unknown option has already ended
    // the parse by then.
    if (state.help_asked || help_word) return take_help(words, help_word, options, detail);
    // Any words given along with --version are ignored.
    if (state.version_asked) {
        options->command = cli_command::version;
        return PELKO_OK;
    }
    // The order is needed: check_combinations judges by options->command, which take_command sets.
    pelko_status status = take_command(words, options, detail);
    if (status == PELKO_OK) status = check_combinations(state, detail);
    options->verify = !state.no_verify;
    return status;
}

} // namespace

// On failure the record is good for reporting only: its output form and command are set again from
// the raw arguments, and *detail holds the reason.
pelko_status parse_command_line(const std::vector<std::string>& arguments, cli_options* options,
                                std::string* detail) {
    pelko_status status = parse_arguments(arguments, options, detail);
    if (status != PELKO_OK) keep_output_form(arguments, options);
    return status;
}

std::string help_text() {
    std::string text = "Usage: pelkodfu [OPTIONS] COMMAND [ARGUMENT]\n"
                       "       pelkodfu help COMMAND    (or COMMAND --help)\n\n";
    append_wrapped(&text, "",
                   "Services Pelko Pro boards (USB 0a5c:2711 and 0a5c:2712) that run pelkoProDFUGadget.", 0);
    text += "\nCommands:\n";
    for (const command_entry& entry : command_entries) {
        std::string first =
            std::string("  ") + entry.word + (entry.argument ? std::string(" ") + entry.argument : "");
        // The same 24 columns as in append_options, so the command summaries and the option texts
        // line up.
        first.resize(24, ' ');
        append_wrapped(&text, first, entry.summary, 24);
    }
    text += "\n";
    append_wrapped(&text, "",
                   "IMAGE is a raw image or one compressed with gzip, xz, zstd or bzip2 (told by its first "
                   "bytes, not its name), or - for standard input. It is read, and decompressed into a "
                   "temporary file in $TMPDIR (/tmp without it) unless it is a raw regular file, once per "
                   "run before any board is touched. An empty image, a corrupt or truncated one, one whose "
                   "SHA-256 is not --sha256 and one larger than a board's flash are refused (exit 15) "
                   "before the board is written.",
                   0);
    text += "\nOptions (before or after the command; a value also as --option=VALUE):\n";
    // The trailing space does no harm, as append_options puts spaces around the list anyway.
    std::string all_options;
    for (const option_entry& option : option_entries)
        all_options += std::string(option.name) + " ";
    append_options(&text, all_options);
    text += "\n";
    append_wrapped(&text, "",
                   "Without --serial, --path or --all, exactly one board must be attached. Progress goes "
                   "to standard error: a live bar on a terminal, plain lines otherwise. Nothing is ever "
                   "asked interactively.",
                   0);
    text += "\n";
    append_wrapped(
        &text, "",
        "Ctrl-C or SIGTERM stops every board in progress at its next chunk; the upload is still "
        "closed on the board, so it takes the next write. Such boards are reported \"interrupted, "
        "image incomplete\" and the tool exits 130 (Ctrl-C) or 143 (SIGTERM); a second Ctrl-C ends "
        "it at once. Other devices that share the ids (not running the service link) are listed "
        "as such and never sent a request.",
        0);
    text += "\nExit codes (with --all or station, that of the first board that failed):\n";
    // Counts down from PELKO_OK, so the statuses must be consecutive falling numbers that end at
    // PELKO_LAST_STATUS, and each needs an exit code and a sentence.
    for (int code = PELKO_OK; code >= PELKO_LAST_STATUS; --code) {
        std::string first = "  " + std::to_string(pelko_exit_code(pelko_status(code)));
        // Two spaces, up to three digits and a gap: "  17  " and "  130 " are both six columns
        // wide.
        first.resize(6, ' ');
        append_wrapped(&text, first, pelko_status_sentence(pelko_status(code)), 6);
    }
    // Written out by hand instead of coming from the loop: SIGTERM is signal 15, and 128 + 15 =
    // 143. The prefix is already six columns wide.
    append_wrapped(&text, "  143 ",
                   "Stopped by SIGTERM before the operation finished (128 + the signal's number).", 6);
    return text;
}

std::string command_help_text(cli_command command) {
    const command_entry* entry = nullptr;
    for (const command_entry& candidate : command_entries)
        if (candidate.command == command) entry = &candidate;
    // Commands without a row, help and version, get the general text.
    if (!entry) return help_text();
    std::string text = std::string("Usage: pelkodfu [OPTIONS] ") + entry->word +
                       (entry->argument ? std::string(" ") + entry->argument : "") + "\n\n";
    append_wrapped(&text, "", entry->details, 0);
    text += "\nOptions:\n";
    // Joined into one list, but shown in the order of option_entries: in info's help, --json comes
    // before --timeout although it belongs to the common options.
    append_options(&text, std::string(entry->options) + " " + common_options);
    return text;
}

// The result is a string constant, so the caller need not keep or free anything. A command without
// a row is either version or falls back to "help".
const char* command_word(cli_command command) {
    for (const command_entry& entry : command_entries)
        if (entry.command == command) return entry.word;
    return command == cli_command::version ? "version" : "help";
}

std::string version_text() {
    // The literals are joined at compile time, so PELKO_TOOL_VERSION has to be a string literal
    // itself.
    return "pelkodfu " PELKO_TOOL_VERSION "\n";
}
