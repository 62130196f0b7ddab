/*
 * Turns the command line into cli_options and produces the help text. parse_command_line makes one
 * pass that stores options and collects the remaining words, looks the first word up in
 * command_words, and then checks which options go with that command. The small parsers reject
 * anything but a complete, in-range value, and each error leaves through usage_error with its
 * reason in detail. Nothing is opened or sent here.
 */
#include "cli.h"

#include <charconv>
#include <cstdio>

#include "pelko_protocol.h"
#include "sha256.h"

namespace {

// Maps the argument of led to its vendor operation. An operation must not be 0, because the parser
// reads 0 as no animation found.
struct led_animation {
    const char* name;
    unsigned operation;
};
constexpr led_animation led_animations[] = {{"breathe-orange", ORLIX_LED_BREATHE_ORANGE},
                                            {"rotate-orange", ORLIX_LED_ROTATE_ORANGE},
                                            {"breathe-red", ORLIX_LED_BREATHE_RED}};

// arguments is the exact number of words after the command, not a maximum. The parser stores only
// one, as the animation or as the file, so a command with two would need a place for the second.
struct command_word {
    const char* word;
    cli_command command;
    size_t arguments;
};
constexpr command_word command_words[] = {
    {"list", cli_command::list, 0},       {"info", cli_command::info, 0},
    {"led", cli_command::led, 1},         {"write", cli_command::write, 1},
    {"read", cli_command::read, 1},       {"verify", cli_command::verify, 1},
    {"reboot", cli_command::reboot, 0},   {"shutdown", cli_command::shutdown, 0},
    {"station", cli_command::station, 1},
};

// Takes decimal or 0x hex and requires the whole text to be used: 0x200 gives 512, while 12k, a
// sign, a space, a bare 0x and a number beyond 64 bits fail. After a failure *value may still have
// been written, as with the 12 of 12k, so callers must not use it.
bool parse_number(const std::string& text, uint64_t* value) {
    // std::from_chars does not accept the 0x prefix itself, so it is recognised here and skipped
    // below.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* begin = text.data() + (hex ? 2 : 0);
    const char* end = text.data() + text.size();
    auto [next, error] = std::from_chars(begin, end, *value, hex ? 16 : 10);
    return begin != end && error == std::errc() && next == end;
}

bool parse_milliseconds(const std::string& text, unsigned* value) {
    uint64_t number = 0;
    // Zero is refused because the bulk streams take a limit of 0 as no limit at all. The upper
    // bound is one day, which fits an unsigned, so the cast loses nothing.
    if (!parse_number(text, &number) || number == 0 || number > 86400000) return false;
    *value = unsigned(number);
    return true;
}

// Empty text is refused too, which is how is_port_path catches a missing bus or port number.
bool digits_only(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Returns the status so that a caller can set the reason and leave in one statement.
pelko_status usage_error(std::string* detail, const std::string& reason) {
    *detail = reason;
    return PELKO_ERROR_USAGE;
}

} // namespace

// Checks the form only, not whether such a port exists. 3-1.2 splits into bus 3 and ports 1 and 2;
// 1-, 1-1. and 1-1..2 fail on an empty part, and 1-1-2 fails because its second dash is not a
// digit.
bool is_port_path(const std::string& text) {
    size_t dash = text.find('-');
    if (dash == std::string::npos || !digits_only(text.substr(0, dash))) return false;
    std::string ports = text.substr(dash + 1);
    size_t start = 0;
    for (;;) {
        size_t dot = ports.find('.', start);
        // Without a further dot the count is npos, so the rest of the text is checked as the last
        // port.
        if (!digits_only(ports.substr(start, dot == std::string::npos ? std::string::npos : dot - start)))
            return false;
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

// On an error *options may be partly filled in and must not be used. Options may stand before or
// after the command word.
pelko_status parse_command_line(const std::vector<std::string>& arguments, cli_options* options,
                                std::string* detail) {
    *options = {cli_command::help, {}, 0, {}, 0, true, {}, {}, false, {{}, {}, false}, default_link_timeouts};
    // Help wins over everything else, even over errors in the other arguments or where the word
    // stands as an option's value. The defaults set above already name the help command.
    for (const std::string& argument : arguments)
        if (argument == "--help" || argument == "-h") return PELKO_OK;
    std::vector<std::string> words;
    bool length_given = false, no_verify = false, all = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Every option whose branch below reads value must be listed here; one left out would see
        // an empty string, and its value would be parsed as the next argument.
        bool takes_value = argument == "--serial" || argument == "--path" || argument == "--length" ||
                           argument == "--count" || argument == "--timeout" || argument == "--bulk-timeout" ||
                           argument == "--quiet" || argument == "--sha256" || argument == "--log";
        if (takes_value && i + 1 >= arguments.size()) return usage_error(detail, argument + " needs a value");
        // The next argument is taken as it stands, even when it begins with a dash, and the loop
        // then skips it.
        const std::string value = takes_value ? arguments[++i] : std::string();
        if (argument == "--json") {
            options->json = true;
        } else if (argument == "--all") {
            all = options->choice.all = true;
        } else if (argument == "--wait" || argument.rfind("--wait=", 0) == 0) {
            // The seconds need the = form, since a bare --wait must not swallow the command word
            // after it. For --wait=30, substr(7) leaves 30; the bare form stores 0 seconds, which
            // the given form refuses, so the two stay distinguishable.
            options->wait = true;
            uint64_t seconds = 0;
            if (argument != "--wait" &&
                (!parse_number(argument.substr(7), &seconds) || seconds == 0 || seconds > 86400))
                return usage_error(detail, "--wait=SECONDS takes seconds, from 1 to 86400");
            options->wait_seconds = unsigned(seconds);
        } else if (argument == "--count") {
            // Zero is refused because a count of 0 stands for not given, both in the defaults and
            // in the check against station below.
            if (!parse_number(value, &options->count) || options->count == 0)
                return usage_error(detail, "--count takes a number of boards, at least 1");
        } else if (argument == "--no-verify") {
            no_verify = true;
        } else if (argument == "--serial") {
            if (value.empty()) return usage_error(detail, "--serial needs a serial number");
            // Both forms are filled: choice keeps the last serial given, serials keeps them all.
            // After --serial A --serial B, choice has B and the list has A and B. --path works the
            // same way.
            options->choice.serial = value;
            options->serials.push_back(value);
        } else if (argument == "--path") {
            if (!is_port_path(value))
                return usage_error(detail, "--path takes BUS-PORT[.PORT...], e.g. 1-1 or 3-1.2");
            options->choice.path = value;
            options->paths.push_back(value);
        } else if (argument == "--sha256") {
            if (!is_sha256_hex(value)) return usage_error(detail, "--sha256 takes 64 hex digits");
            options->sha256 = value;
        } else if (argument == "--log") {
            if (value.empty()) return usage_error(detail, "--log needs a file name");
            options->log_path = value;
        } else if (argument == "--length") {
            // Zero is refused since it is the default and, in a download, asks for the whole
            // image.
            if (!parse_number(value, &options->length) || options->length == 0 ||
                options->length > PELKO_READ_LENGTH_MAX)
                return usage_error(detail, "--length takes a number of bytes from 1 to " +
                                               std::to_string(PELKO_READ_LENGTH_MAX));
            length_given = true;
        } else if (argument == "--timeout" || argument == "--bulk-timeout" || argument == "--quiet") {
            // The three limits share one parser and range; only the field written differs.
            unsigned* target = argument == "--timeout"        ? &options->timeouts.control_ms
                               : argument == "--bulk-timeout" ? &options->timeouts.bulk_ms
                                                              : &options->timeouts.quiet_ms;
            if (!parse_milliseconds(value, target))
                return usage_error(detail, argument + " takes milliseconds, from 1 to 86400000");
        } else if (argument.size() > 1 && argument[0] == '-') {
            return usage_error(detail, "unknown option " + argument);
        } else {
            // A lone dash also lands here, as the test above wants more than one character, so it
            // can serve as the file argument.
            words.push_back(argument);
        }
    }
    if (words.empty()) return usage_error(detail, "no command given");
    const command_word* found = nullptr;
    for (const command_word& candidate : command_words)
        if (words[0] == candidate.word) found = &candidate;
    if (!found) return usage_error(detail, "unknown command " + words[0]);
    // words also holds the command itself, hence the one added: write needs exactly two words,
    // list exactly one.
    if (words.size() != found->arguments + 1)
        return usage_error(detail,
                           words[0] + (found->arguments ? " takes one argument" : " takes no argument"));
    options->command = found->command;
    if (found->command == cli_command::led) {
        for (const led_animation& animation : led_animations)
            if (words[1] == animation.name) options->led_operation = animation.operation;
        // Still 0 from the defaults when no name in the table matched.
        if (options->led_operation == 0)
            return usage_error(detail, "led takes breathe-orange, rotate-orange or breathe-red");
        options->led_name = words[1];
    } else if (found->arguments == 1) {
        options->file = words[1];
    }
    // The combination checks wait until here because the command may follow its options: --length
    // 512 read OUT must parse like read OUT --length 512.
    if (length_given && options->command != cli_command::read)
        return usage_error(detail, "--length goes with read");
    bool station = options->command == cli_command::station;
    if (no_verify && options->command != cli_command::write && !station)
        return usage_error(detail, "--no-verify goes with write and station");
    if (options->count > 0 && !station) return usage_error(detail, "--count goes with station");
    // Tests the local flag set by --all in the loop above; the station takes --serial and --path
    // as filters instead.
    if (station && (all || options->wait))
        return usage_error(detail, "station serves every board that arrives: it takes no --all or --wait");
    if (options->wait && options->command == cli_command::list)
        return usage_error(detail, "list does not wait");
    // The commands that take an image as input. read is not among them, as its file is the output,
    // so it accepts neither --sha256 nor --log.
    bool image_command =
        options->command == cli_command::write || options->command == cli_command::verify || station;
    if (!image_command && !options->sha256.empty())
        return usage_error(detail, "--sha256 goes with write, verify and station");
    if (!image_command && !options->log_path.empty())
        return usage_error(detail, "--log goes with write, verify and station");
    // Stays true for commands that have no --no-verify, since the check above has already refused
    // the option there.
    options->verify = !no_verify;
    return PELKO_OK;
}

// The exit code table at the end is built from the status functions, so it follows them without a
// second list in the text.
std::string help_text() {
    std::string text = R"(Usage: pelkodfu [OPTIONS] COMMAND [ARGUMENT]

Services Pelko Pro boards (USB 0a5c:2711 and 0a5c:2712) that run pelkoProDFUGadget.

Commands:
  list                  every attached board: serial, product, product id, bus-port path, speed
  info                  program version, flash size, eMMC health, bridge serial
  led ANIMATION         start an LED ring animation: breathe-orange, rotate-orange or breathe-red;
                        prints what the bridge answered
  write IMAGE           upload IMAGE to the board's firmware image, then read it back and compare
  read OUTPUT           download the board's firmware image into OUTPUT
  verify IMAGE          read back as many bytes as IMAGE holds and compare
  reboot                reboot the board
  shutdown              power the board off
  station IMAGE         a flashing station: runs until Ctrl-C (or --count boards) and writes and
                        verifies IMAGE on every board that arrives, once per attach, in parallel
                        with the boards in progress; a board unplugged and plugged in again is done
                        again. --path and --serial (both may repeat) take prefixes: --path 1-1 serves
                        1-1 and the boards behind it (1-1.2), --serial 4A serves serials starting
                        with 4A. One result line per board on standard output (a JSON line each
                        with --json), live progress on standard error

IMAGE is a raw image or one compressed with gzip, xz, zstd or bzip2 (told by its first bytes, not
its name), or - for standard input. It is read, and decompressed into a temporary file in $TMPDIR
(/tmp without it) unless it is a raw regular file, once per run before any board is touched.

Options:
  --serial S            the board with USB serial number S
  --path BUS-PORT       the board at this USB port, e.g. 1-1 or 3-1.2 (see list)
  --all                 run the command on every attached board (or every one that matches) in
                        parallel, with one progress line each and a summary; read writes
                        OUTPUT.SERIAL for each board (OUTPUT.SERIAL.PATH when boards share a
                        serial, OUTPUT.PATH when a serial is unreadable)
  --no-verify           write, station: skip the read-back
  --wait[=SECONDS]      wait until a matching board is attached, then run the command; without
                        SECONDS forever on a terminal, 300 s otherwise. Ctrl-C ends the wait
  --count N             station: stop after N boards
  --sha256 HEX          write, verify, station: refuse the image unless its SHA-256 (decompressed)
                        is HEX
  --log FILE            write, verify, station: append one JSON line per board to FILE when its
                        operation ends (times, board, image and its SHA-256, bytes written, result)
  --length N            read: N bytes (decimal or 0x hex); without it the whole image is read, which
                        ends at a short packet or, when its size is a multiple of 512, after the
                        quiet period without data; it never takes more than the board's flash size
  --json                results as one JSON object on standard output
  --timeout MS          time limit of a control request (default 10000)
  --bulk-timeout MS     time an image transfer may go without moving a byte (default 10000)
  --quiet MS            quiet period that ends a whole-image read (default 2000)
  -h, --help            this text

Without --serial, --path or --all, exactly one board must be attached. Progress goes to standard
error: a live bar on a terminal, plain lines otherwise. Nothing is ever asked interactively.
The board acknowledges an upload whether or not it could open its image: keep verification on to
know that the image arrived.

Ctrl-C or SIGTERM stops every board in progress at its next chunk; the upload is still closed on the
board, so it takes the next write. Such boards are reported "interrupted, image incomplete" and the
tool exits 130 (Ctrl-C) or 143 (SIGTERM); a second Ctrl-C ends it at once. Other devices that share
the ids (not running the service link) are listed as such and never sent a request.

Exit codes (with --all or station, that of the first board that failed):
)";
    // Counts down from PELKO_OK, so PELKO_LAST_STATUS must be the lowest status, and each value in
    // between needs an exit code and a sentence.
    for (int code = PELKO_OK; code >= PELKO_LAST_STATUS; --code) {
        // snprintf cuts a line that does not fit, and its newline would go first, so a much longer
        // sentence needs a larger buffer.
        char line[320];
        snprintf(line, sizeof line, "  %-3d %s\n", pelko_exit_code(pelko_status(code)),
                 pelko_status_sentence(pelko_status(code)));
        text += line;
    }
    return text;
}
