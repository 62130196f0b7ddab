// pelkodfu's command line: what parses into which command, what is refused, and the help text.
#include <gtest/gtest.h>

#include <sstream>

#include "cli.h"
#include "pelko_protocol.h"

namespace {

// Splits at whitespace and nothing else: there is no quoting, so a row can't hold an argument with
// a space in it or an empty argument. An empty line gives an empty vector, which is how the
// refused line "" stands for no arguments at all. The program's name is not part of the result.
std::vector<std::string> words(const char* line) {
    std::istringstream in(line);
    std::vector<std::string> result;
    // The extraction is the loop's condition, so a word is pushed only after it was really read;
    // trailing blanks add nothing.
    for (std::string word; in >> word;)
        result.push_back(word);
    return result;
}

} // namespace

// Each row states all five fields, so a line also proves what it must leave alone: "reboot" has to
// keep verify true and length 0. Options are accepted before and after the command, and as
// "--length 0x10" or "--length=0x10".
TEST(CommandLine, ValidCommands) {
    struct {
        const char* line;
        cli_command command;
        // The operand, empty for commands that take none. After a bare -- a word with dashes is an
        // operand too: "read -- --length" reads into a file named --length and leaves length at 0.
        std::string file;
        unsigned led_operation;
        // 0 means that no --length was given; this is unambiguous because an explicit 0 is
        // refused. The largest accepted value, 68719476735, is 2^36 - 1 and needs more than 32
        // bits; one more is among the refused lines.
        uint64_t length;
        bool verify;
    } cases[] = {
        {"list", cli_command::list, "", 0, 0, true},
        {"--help", cli_command::help, "", 0, 0, true},
        {"--version", cli_command::version, "", 0, 0, true},
        {"info --version", cli_command::version, "", 0, 0, true},
        {"-V --json", cli_command::version, "", 0, 0, true},
        {"info", cli_command::info, "", 0, 0, true},
        {"led breathe-orange", cli_command::led, "", ORLIX_LED_BREATHE_ORANGE, 0, true},
        {"led rotate-orange", cli_command::led, "", ORLIX_LED_ROTATE_ORANGE, 0, true},
        {"led breathe-red", cli_command::led, "", ORLIX_LED_BREATHE_RED, 0, true},
        {"write image.bin", cli_command::write, "image.bin", 0, 0, true},
        {"--no-verify write image.bin", cli_command::write, "image.bin", 0, 0, false},
        {"read out.bin", cli_command::read, "out.bin", 0, 0, true},
        {"read out.bin --length 65538", cli_command::read, "out.bin", 0, 65538, true},
        {"read out.bin --length 0x10", cli_command::read, "out.bin", 0, 16, true},
        {"read --length=0x10 out.bin", cli_command::read, "out.bin", 0, 16, true},
        {"read -- --length", cli_command::read, "--length", 0, 0, true},
        {"read out.bin --length 68719476735", cli_command::read, "out.bin", 0, 68719476735u, true},
        {"verify image.bin", cli_command::verify, "image.bin", 0, 0, true},
        {"reboot", cli_command::reboot, "", 0, 0, true},
        {"shutdown", cli_command::shutdown, "", 0, 0, true},
        {"station image.bin", cli_command::station, "image.bin", 0, 0, true},
        {"station --no-verify image.bin", cli_command::station, "image.bin", 0, 0, false},
    };
    for (auto c : cases) {
        // Fresh for each row, so that a value set by one line can't satisfy the next.
        cli_options options;
        std::string detail;
        // An assertion, since the fields of a line that failed to parse say nothing about the row;
        // it ends the test at that row and prints the parser's own reason.
        ASSERT_EQ(parse_command_line(words(c.line), &options, &detail), PELKO_OK) << c.line << ": " << detail;
        EXPECT_EQ(options.command, c.command) << c.line;
        EXPECT_EQ(options.file, c.file) << c.line;
        EXPECT_EQ(options.led_operation, c.led_operation) << c.line;
        EXPECT_EQ(options.length, c.length) << c.line;
        EXPECT_EQ(options.verify, c.verify) << c.line;
    }
}

// All three lines are parsed into the same options object, so the test also holds the parser to
// starting from the defaults each time instead of adding to what the caller passed in.
TEST(CommandLine, BoardChoiceOutputAndTimeouts) {
    cli_options options;
    std::string detail;
    // Mixes the "--name=value" and "--name value" forms on both sides of the command. The three
    // timeouts have different values, so one stored in another's field would show.
    ASSERT_EQ(parse_command_line(words("--serial=4A3B2C1D info --path 3-1.2 --all --json --timeout 500 "
                                       "--bulk-timeout=700 --idle-timeout 300 -v"),
                                 &options, &detail),
              PELKO_OK)
        << detail;
    EXPECT_EQ(options.choice.serial, "4A3B2C1D");
    EXPECT_EQ(options.choice.path, "3-1.2");
    EXPECT_TRUE(options.choice.all);
    EXPECT_TRUE(options.json);
    EXPECT_EQ(options.timeouts.control_ms, 500u);
    EXPECT_EQ(options.timeouts.bulk_ms, 700u);
    EXPECT_EQ(options.timeouts.idle_ms, 300u);
    // A count and not a flag: one -v gives 1.
    EXPECT_EQ(options.verbosity, 1);
    EXPECT_FALSE(options.quiet);

    ASSERT_EQ(parse_command_line(words("-q --tag lot-7 --station-id bench-2 write i.bin --journal"), &options,
                                 &detail),
              PELKO_OK)
        << detail;
    EXPECT_TRUE(options.quiet);
    EXPECT_TRUE(options.journal);
    EXPECT_EQ(options.origin.tag, "lot-7");
    EXPECT_EQ(options.origin.station_id, "bench-2");

    // A plain line after two fuller ones: verbosity, all, json and the control timeout set by the
    // first must be back at their defaults.
    ASSERT_EQ(parse_command_line(words("info"), &options, &detail), PELKO_OK);
    EXPECT_EQ(options.verbosity, 0);
    EXPECT_FALSE(options.choice.all);
    EXPECT_FALSE(options.json);
    // Compared with the constant and not with a number, so a changed default needs no change here.
    EXPECT_EQ(options.timeouts.control_ms, default_link_timeouts.control_ms);
}

TEST(CommandLine, WaitAndStation) {
    struct {
        const char* line;
        // Kept apart from the seconds because --wait without a number is valid: it gives true with
        // 0 seconds, while no --wait gives false with 0. An explicit zero, as in "--wait 0" or
        // "--wait=0", is refused, so the two can't be confused.
        bool wait;
        unsigned wait_seconds;
        // 0 when no --count was given; "--count 0" is refused.
        uint64_t count;
        // In the order of the command line. Repeating --path or --serial is accepted here for
        // station; the refused lines hold a repeated --serial for info and a repeated --path for
        // write.
        std::vector<std::string> paths, serials;
    } cases[] = {
        {"--wait info", true, 0, 0, {}, {}},
        {"write image.bin --wait=30", true, 30, 0, {}, {}},
        // A number after --wait is its value; anything else is the next argument.
        {"--wait 5 list", true, 5, 0, {}, {}},
        {"--wait list", true, 0, 0, {}, {}},
        {"write --wait 7 image.bin", true, 7, 0, {}, {}},
        {"--wait write image.bin", true, 0, 0, {}, {}},
        {"info", false, 0, 0, {}, {}},
        {"station image.bin --count 3", false, 0, 3, {}, {}},
        {"station image.bin --path 1-1 --path 2-1.4 --serial 4A --serial BB",
         false,
         0,
         0,
         {"1-1", "2-1.4"},
         {"4A", "BB"}},
    };
    for (const auto& c : cases) {
        cli_options options;
        std::string detail;
        ASSERT_EQ(parse_command_line(words(c.line), &options, &detail), PELKO_OK) << c.line << ": " << detail;
        EXPECT_EQ(options.wait, c.wait) << c.line;
        EXPECT_EQ(options.wait_seconds, c.wait_seconds) << c.line;
        EXPECT_EQ(options.count, c.count) << c.line;
        EXPECT_EQ(options.paths, c.paths) << c.line;
        EXPECT_EQ(options.serials, c.serials) << c.line;
    }
}

// The page's address: 127.0.0.1 unless one is named, IPv6 in brackets, port 0 for any free one.
TEST(CommandLine, StationPageAddress) {
    struct {
        const char* line;
        // Without the brackets of an IPv6 address: "[::1]:8081" gives "::1" and 8081. The brackets
        // tell the address's own colons from the one before the port. A number alone is a port on
        // 127.0.0.1.
        const char* address;
        // Port 0 does not mean that no page was asked for: "--http 0" and a line without --http
        // both give 0, and only the empty address tells the second from the first.
        unsigned port;
    } cases[] = {
        {"station image.bin", "", 0},
        {"station image.bin --http 8080", "127.0.0.1", 8080},
        {"station image.bin --http=0.0.0.0:80", "0.0.0.0", 80},
        {"station image.bin --http [::1]:8081", "::1", 8081},
        {"station image.bin --http 0", "127.0.0.1", 0},
    };
    for (const auto& c : cases) {
        cli_options options;
        std::string detail;
        ASSERT_EQ(parse_command_line(words(c.line), &options, &detail), PELKO_OK) << c.line << ": " << detail;
        EXPECT_EQ(options.http_address, c.address) << c.line;
        EXPECT_EQ(options.http_port, c.port) << c.line;
    }
}

TEST(CommandLine, ImageDigestLogAndStandardInput) {
    cli_options options;
    std::string detail;
    // Upper case on purpose of the check below: the digest must come back exactly as typed, with
    // no change of case. It has the required 64 hexadecimal digits; a shorter one, or one ending
    // in g, is refused.
    const std::string digest = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
    // The joined string is a temporary that lives to the end of the whole expression, and words()
    // copies out of it, so the pointer from c_str() stays valid long enough.
    ASSERT_EQ(parse_command_line(words(("--log /var/log/station.jsonl verify - --sha256 " + digest).c_str()),
                                 &options, &detail),
              PELKO_OK)
        << detail;
    EXPECT_EQ(options.command, cli_command::verify);
    // A lone dash is an operand and not an option, so it reaches the command as its file name.
    EXPECT_EQ(options.file, "-");
    EXPECT_EQ(options.sha256, digest);
    EXPECT_EQ(options.log_path, "/var/log/station.jsonl");
    // Same options object, now without --sha256 and --log: a digest left over from the line before
    // would be held against the wrong image.
    ASSERT_EQ(parse_command_line(words("write image.xz"), &options, &detail), PELKO_OK);
    EXPECT_EQ(options.sha256, "");
    EXPECT_EQ(options.log_path, "");
    ASSERT_EQ(
        parse_command_line(words(("station - --log s.jsonl --sha256 " + digest).c_str()), &options, &detail),
        PELKO_OK)
        << detail;
    EXPECT_EQ(options.command, cli_command::station);
    EXPECT_EQ(options.file, "-");
    EXPECT_EQ(options.sha256, digest);
    EXPECT_EQ(options.log_path, "s.jsonl");
}

TEST(CommandLine, RequirementsManifestAndLedRing) {
    cli_options options;
    std::string detail;
    // Each --require carries one key=value pair and fills its own field, so the second adds to the
    // first. The product is given in hexadecimal and the eMMC limit in decimal.
    ASSERT_EQ(parse_command_line(words("station --manifest m.json --require product=0x2712 --require "
                                       "max-emmc-life=3 --no-led --allow-worn --no-delta"),
                                 &options, &detail),
              PELKO_OK)
        << detail;
    EXPECT_EQ(options.command, cli_command::station);
    // A manifest stands in for the image operand. station with neither is refused, and so is
    // station with both.
    EXPECT_EQ(options.file, "");
    EXPECT_EQ(options.manifest_path, "m.json");
    EXPECT_EQ(options.requirements.product, 0x2712);
    EXPECT_EQ(options.requirements.max_emmc_life, 3u);
    // Stored the positive way round, true by default and cleared by --no-led, unlike no_delta,
    // which is false by default and set by its option.
    EXPECT_FALSE(options.led);
    EXPECT_TRUE(options.allow_worn);
    EXPECT_TRUE(options.no_delta);
    // Reuses the options object, so the checks on led, allow_worn and no_delta prove that the
    // station line's three switches were reset. It also shows --all accepted for write, where
    // station refuses it.
    ASSERT_EQ(parse_command_line(words("write --all image.bin --require version=v1.4"), &options, &detail),
              PELKO_OK)
        << detail;
    EXPECT_EQ(options.file, "image.bin");
    EXPECT_EQ(options.requirements.version, "v1.4");
    EXPECT_TRUE(options.led);
    EXPECT_FALSE(options.allow_worn);
    EXPECT_FALSE(options.no_delta);
}

// Only the status and the presence of a reason are checked; the wording is left to the tests of
// unknown words.
TEST(CommandLine, RefusedLines) {
    // Many rows sit one step beyond an accepted line: length 68719476736, port 65536,
    // "breathe_orange" with an underscore. Others give an option to a command that does not take
    // it, such as read with --no-verify. Asking for help excuses nothing: "--help read out.bin
    // --bogus" still fails. In "list --wait 300 x" the 300 belongs to --wait and x is the extra
    // operand, while --quiet takes no value, so in "--quiet 300" the number itself is extra.
    const char* lines[] = {
        "",
        "flash image.bin",
        "info extra",
        "write",
        "read a b",
        "led",
        "led blink",
        "led breathe_orange",
        "info --frobnicate",
        "info --serial",
        "read out.bin --length 0",
        "read out.bin --length 68719476736",
        "read out.bin --length 12k",
        "read out.bin --length -1",
        "write image.bin --length 10",
        "read out.bin --no-verify",
        "info --path 1",
        "info --path 1-",
        "info --path -1",
        "info --path 1-1.",
        "info --path a-1",
        "info --timeout 0",
        "info --quiet=x",
        "info --wait=0",
        "info --wait=x",
        "info --wait=",
        "info --wait 0",
        "info --serial 4A --serial 4B",
        "write image.bin --path 1-1 --path 1-2",
        "info --journal",
        "info --station-id=",
        "station",
        "station image.bin --all",
        "station image.bin --wait",
        "station image.bin --count 0",
        "write image.bin --count 2",
        "write image.bin --http 8080",
        "station image.bin --http 65536",
        "station image.bin --http :8080",
        "station image.bin --http host:",
        "station image.bin --http",
        "station image.bin --path 1",
        "info --idle-timeout x",
        "read out.bin --quiet 300",
        "list --wait 300 x",
        "info --json=yes",
        "info --serial=",
        "info --timeout=",
        "info -x",
        "help flash",
        "help info led",
        "flash --help",
        "--help read out.bin --bogus",
        "write image.bin --sha256 abc",
        "write image.bin --sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b85g",
        "read out.bin --sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
        "info --log records.jsonl",
        "write image.bin --log",
        "read out.bin --bmap image.bmap",
        "read out.bin --sparse-holes",
        "read out.bin --no-bmap",
        "write image.bin --bmap",
        "write image.bin --bmap x.bmap --no-bmap",
        "write image.bin --sparse-holes --no-bmap",
        "station image.bin --bmap x.bmap --sparse-holes",
        "station image.bin --manifest m.json",
        "station --manifest m.json --sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
        "verify --manifest m.json",
        "info --require product=0x2712",
        "station image.bin --require product",
        "station image.bin --require flash=1",
        "write image.bin --no-led",
        "verify image.bin --allow-worn",
        "verify image.bin --no-delta",
        "station --manifest m.json --no-bmap",
    };
    for (const char* line : lines) {
        cli_options options;
        std::string detail;
        // Not an assertion, so one line wrongly accepted doesn't hide the result of those after
        // it.
        EXPECT_EQ(parse_command_line(words(line), &options, &detail), PELKO_ERROR_USAGE) << line;
        EXPECT_FALSE(detail.empty()) << line;
    }
}

TEST(CommandLine, HelpTopicsAndVerbosity) {
    struct {
        const char* line;
        cli_command command;
        // The command whose help is asked for, or help itself for the general text. -h after a
        // command moves that command here: "read out.bin -h" gives command help and topic read. It
        // stays at help for a line that asks for none, as the info row shows.
        cli_command topic;
        // The number of v's, with --verbose counting as one: "-v -vv --verbose" is 1 + 2 + 1 = 4.
        int verbosity;
    } cases[] = {
        {"help", cli_command::help, cli_command::help, 0},
        {"-h", cli_command::help, cli_command::help, 0},
        {"help write", cli_command::help, cli_command::write, 0},
        {"write --help", cli_command::help, cli_command::write, 0},
        {"read out.bin -h", cli_command::help, cli_command::read, 0},
        {"-v -vv --verbose info", cli_command::info, cli_command::help, 4},
    };
    for (auto c : cases) {
        cli_options options;
        std::string detail;
        ASSERT_EQ(parse_command_line(words(c.line), &options, &detail), PELKO_OK) << c.line << ": " << detail;
        EXPECT_EQ(options.command, c.command) << c.line;
        EXPECT_EQ(options.help_topic, c.topic) << c.line;
        EXPECT_EQ(options.verbosity, c.verbosity) << c.line;
    }
}

// Every help text fits an 80-column terminal, and a command's help names its own options only.
TEST(CommandLine, HelpTextsFitEightyColumns) {
    std::vector<std::string> texts = {help_text()};
    for (cli_command command :
         {cli_command::list, cli_command::info, cli_command::led, cli_command::write, cli_command::read,
          cli_command::verify, cli_command::reboot, cli_command::shutdown})
        texts.push_back(command_help_text(command));
    for (const std::string& text : texts) {
        std::istringstream lines(text);
        // getline drops the newline, so exactly 80 characters still pass. The size is in bytes,
        // which equals columns only while the texts are plain ASCII.
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(line.size(), 80u) << line;
    }
    std::string write_help = command_help_text(cli_command::write);
    // rfind with position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(write_help.rfind("Usage: pelkodfu [OPTIONS] write [IMAGE]\n", 0), 0u) << write_help;
    EXPECT_NE(write_help.find("--no-verify"), std::string::npos);
    // --length belongs to read, and the parser refuses it for write; the help must not offer it.
    EXPECT_EQ(write_help.find("--length"), std::string::npos);
    EXPECT_NE(command_help_text(cli_command::read).find("--idle-timeout"), std::string::npos);
    std::string version = version_text();
    EXPECT_EQ(version.rfind("pelkodfu ", 0), 0u) << version;
    // Asks for a digit somewhere and names no version, so a new release doesn't break the test.
    EXPECT_NE(version.find_first_of("0123456789"), std::string::npos) << version;
}

// A mistyped option or command is answered with the word it most likely meant, and only then.
TEST(CommandLine, UnknownWordsGetTheNearestKnownOne) {
    struct {
        const char* line;
        // The whole message, compared exactly. The last three rows have no known word near enough
        // and must end without a suggestion.
        const char* says;
    } cases[] = {
        {"--nobmap write image.bin", "unknown option --nobmap (did you mean --no-bmap?)"},
        {"-s 4A3B info", "unknown option -s (did you mean --serial?)"},
        {"--ser 4A3B info", "unknown option --ser (did you mean --serial?)"},
        {"info --jsno", "unknown option --jsno (did you mean --json?)"},
        {"write image.bin --sparseholes", "unknown option --sparseholes (did you mean --sparse-holes?)"},
        {"wirte image.bin", "unknown command wirte (did you mean write?)"},
        {"help staton", "unknown command staton (did you mean station?)"},
        {"--frobnicate info", "unknown option --frobnicate"},
        {"-x info", "unknown option -x"},
        {"teleport", "unknown command teleport"},
    };
    for (auto& c : cases) {
        cli_options options;
        std::string detail;
        EXPECT_EQ(parse_command_line(words(c.line), &options, &detail), PELKO_ERROR_USAGE) << c.line;
        // In "-s 4A3B info" the option has to be what is reported, although 4A3B is no command
        // either.
        EXPECT_EQ(detail, c.says) << c.line;
    }
}

// A command line that does not parse keeps what its failure is reported by: --json and the command.
TEST(CommandLine, ARefusedLineKeepsJsonAndItsCommand) {
    struct {
        const char* line;
        // Must be found even when it comes after the fault, as in "station image.bin --bogus
        // --json", so the parser can't simply stop at the first bad word. After a bare -- it is an
        // operand, and json stays false.
        bool json;
        // An unknown command leaves this at help, as "--json bogus" shows.
        cli_command command;
    } cases[] = {
        {"--json --nobmap write image.bin", true, cli_command::write},
        {"station image.bin --bogus --json", true, cli_command::station},
        {"--json bogus", true, cli_command::help},
        {"info --nobmap", false, cli_command::info},
        {"info -- --json", false, cli_command::info},
    };
    for (auto& c : cases) {
        cli_options options;
        std::string detail;
        ASSERT_EQ(parse_command_line(words(c.line), &options, &detail), PELKO_ERROR_USAGE) << c.line;
        EXPECT_EQ(options.json, c.json) << c.line;
        EXPECT_EQ(options.command, c.command) << c.line;
    }
}

TEST(CommandLine, HelpListsEveryExitCode) {
    // The sentences are wrapped under their code: join each continuation line back on.
    std::string help = help_text();
    // Seven characters, the newline and six spaces, become one space. Six is the column where
    // sentences start: two spaces and a code padded to four. A line that opens a new entry has its
    // code after two spaces, so it is not joined. Each pass removes a newline, so the loop ends.
    for (size_t at; (at = help.find("\n      ")) != std::string::npos;)
        help.replace(at, 7, " ");
    // Status values run downwards from PELKO_OK, hence the countdown. PELKO_LAST_STATUS has to
    // name the lowest one, as a status below it would go unchecked here.
    for (int code = PELKO_OK; code >= PELKO_LAST_STATUS; --code) {
        pelko_status status = pelko_status(code);
        std::string line = std::to_string(pelko_exit_code(status));
        // Pads the code to the width of its column: "0" becomes "0   " and "11" becomes "11  ".
        line.resize(4, ' ');
        EXPECT_NE(help.find("  " + line + pelko_status_sentence(status)), std::string::npos) << code;
    }
    // 143 is 128 plus SIGTERM's number, 15. It depends on the signal that came and not on the
    // status alone, so it is checked apart from the loop.
    EXPECT_NE(help.find("  143 Stopped by SIGTERM"), std::string::npos) << help;
}
