// pelkodfu's command line: what parses into which command, what is refused, and the help text.
#include <gtest/gtest.h>

#include <sstream>

#include "cli.h"
#include "pelko_protocol.h"

namespace {

// Splits at whitespace only, with no quoting, so an argument in these tests cannot contain a
// space; an empty line gives no words at all.
std::vector<std::string> words(const char* line) {
    std::istringstream in(line);
    std::vector<std::string> result;
    for (std::string word; in >> word;)
        result.push_back(word);
    return result;
}

} // namespace

// Each row spells out all the fields checked, so a command that takes no file or length also pins
// the defaults: empty file, no LED operation, length 0 and verify on. A length of 0 thus stands
// for no --length given, which fits with "--length 0" being refused below.
TEST(CommandLine, ValidCommands) {
    struct {
        const char* line;
        cli_command command;
        std::string file;
        unsigned led_operation;
        uint64_t length;
        bool verify;
    } cases[] = {
        {"list", cli_command::list, "", 0, 0, true},
        {"--help", cli_command::help, "", 0, 0, true},
        {"info --bogus-after-help --help", cli_command::help, "", 0, 0, true},
        {"info", cli_command::info, "", 0, 0, true},
        {"led breathe-orange", cli_command::led, "", ORLIX_LED_BREATHE_ORANGE, 0, true},
        {"led rotate-orange", cli_command::led, "", ORLIX_LED_ROTATE_ORANGE, 0, true},
        {"led breathe-red", cli_command::led, "", ORLIX_LED_BREATHE_RED, 0, true},
        {"write image.bin", cli_command::write, "image.bin", 0, 0, true},
        {"--no-verify write image.bin", cli_command::write, "image.bin", 0, 0, false},
        {"read out.bin", cli_command::read, "out.bin", 0, 0, true},
        {"read out.bin --length 65538", cli_command::read, "out.bin", 0, 65538, true},
        {"read out.bin --length 0x10", cli_command::read, "out.bin", 0, 16, true},
        {"read out.bin --length 68719476735", cli_command::read, "out.bin", 0, 68719476735u, true},
        {"verify image.bin", cli_command::verify, "image.bin", 0, 0, true},
        {"reboot", cli_command::reboot, "", 0, 0, true},
        {"shutdown", cli_command::shutdown, "", 0, 0, true},
    };
    for (auto c : cases) {
        // Made anew for each row, so a row cannot pass on a value left by the one before.
        cli_options options;
        std::string detail;
        ASSERT_EQ(parse_command_line(words(c.line), &options, &detail), PELKO_OK) << c.line << ": " << detail;
        EXPECT_EQ(options.command, c.command) << c.line;
        EXPECT_EQ(options.file, c.file) << c.line;
        EXPECT_EQ(options.led_operation, c.led_operation) << c.line;
        EXPECT_EQ(options.length, c.length) << c.line;
        EXPECT_EQ(options.verify, c.verify) << c.line;
    }
}

// Options are accepted on either side of the command word: --serial comes before "info" here and
// the others after it.
TEST(CommandLine, BoardChoiceOutputAndTimeouts) {
    cli_options options;
    std::string detail;
    ASSERT_EQ(parse_command_line(words("--serial 4A3B2C1D info --path 3-1.2 --all --json --timeout 500 "
                                       "--bulk-timeout 700 --quiet 300"),
                                 &options, &detail),
              PELKO_OK)
        << detail;
    EXPECT_EQ(options.choice.serial, "4A3B2C1D");
    EXPECT_EQ(options.choice.path, "3-1.2");
    EXPECT_TRUE(options.choice.all);
    EXPECT_TRUE(options.json);
    EXPECT_EQ(options.timeouts.control_ms, 500u);
    EXPECT_EQ(options.timeouts.bulk_ms, 700u);
    EXPECT_EQ(options.timeouts.quiet_ms, 300u);

    // The same options object still holds --all, --json and 500 ms from the first parse, so these
    // checks fail if parsing only adds to what it is given instead of starting from the defaults.
    ASSERT_EQ(parse_command_line(words("info"), &options, &detail), PELKO_OK);
    EXPECT_FALSE(options.choice.all);
    EXPECT_FALSE(options.json);
    EXPECT_EQ(options.timeouts.control_ms, default_link_timeouts.control_ms);
}

TEST(CommandLine, ImageDigestLogAndStandardInput) {
    cli_options options;
    std::string detail;
    // In upper case on purpose: the parser accepts it and hands it on as typed, so the check below
    // compares the exact text.
    const std::string digest = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
    ASSERT_EQ(parse_command_line(words(("--log /var/log/station.jsonl verify - --sha256 " + digest).c_str()),
                                 &options, &detail),
              PELKO_OK)
        << detail;
    EXPECT_EQ(options.command, cli_command::verify);
    // A lone "-" is taken as the file operand, not as an option.
    EXPECT_EQ(options.file, "-");
    EXPECT_EQ(options.sha256, digest);
    EXPECT_EQ(options.log_path, "/var/log/station.jsonl");
    // Parsed into the used object again: the digest and log path of the earlier line must not
    // stick to a command that gave neither.
    ASSERT_EQ(parse_command_line(words("write image.xz"), &options, &detail), PELKO_OK);
    EXPECT_EQ(options.sha256, "");
    EXPECT_EQ(options.log_path, "");
}

// Several lines sit just past a limit or differ in one detail from a valid one: 68719476736 is one
// more than the largest length accepted above, and the 64-character digest ending in "g" has a
// single character that is not hexadecimal. Others give an option to a command that does not take
// it, such as --length with write or --log with info.
TEST(CommandLine, RefusedLines) {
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
        "info --quiet x",
        "write image.bin --sha256 abc",
        "write image.bin --sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b85g",
        "read out.bin --sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
        "info --log records.jsonl",
        "write image.bin --log",
    };
    for (const char* line : lines) {
        cli_options options;
        std::string detail;
        EXPECT_EQ(parse_command_line(words(line), &options, &detail), PELKO_ERROR_USAGE) << line;
        // A refusal must also explain itself, since the status is the same for all these lines.
        EXPECT_FALSE(detail.empty()) << line;
    }
}

// Walks the statuses downwards from PELKO_OK, so they have to stay one unbroken run; a new one is
// checked only if PELKO_LAST_STATUS moves to take it in.
TEST(CommandLine, HelpListsEveryExitCode) {
    std::string help = help_text();
    for (int code = PELKO_OK; code >= PELKO_LAST_STATUS; --code) {
        pelko_status status = pelko_status(code);
        std::string line = std::to_string(pelko_exit_code(status));
        // Pads the code to four columns, so a one-digit code is followed by three spaces before
        // its sentence. The help text must keep this layout exactly, two leading spaces included.
        line.resize(4, ' ');
        EXPECT_NE(help.find("  " + line + pelko_status_sentence(status)), std::string::npos) << code;
    }
}
