// Worn storage is judged the same way by every write, one board or a station's: a board whose eMMC
// pre-EOL state is urgent is refused before any upload, and written with a warning under --allow-worn.
#include <gtest/gtest.h>

#include <vector>

#include "line_write.h"
#include "scripted_port.h"
#include "temp_file.h"

// Runs write_on_line against a scripted port in place of a real board, once per command line, and
// checks the status, the number of opens, the bytes written and the warning. Each line passes
// through the real argument parser, whose options shape the plan that decides whether a worn board
// is refused. One prepared image serves all cases, so it is released only after the loop.
TEST(LineWrite, AWornBoardIsRefusedByEveryWriteAndWrittenWithAWarningWhenAllowed) {
    struct {
        const char* line;
        const char* health; // life time A, B, pre-EOL
        pelko_status status;
        bool warned;
    } cases[] = {
        {"write --no-verify", "0x010x020x03", PELKO_ERROR_WRONG_BOARD, false},
        {"write --all --no-led --no-verify", "0x010x020x03", PELKO_ERROR_WRONG_BOARD, false},
        {"write --allow-worn --no-verify", "0x010x020x03", PELKO_OK, true},
        {"write --no-verify", "0x010x020x02", PELKO_OK, false},
    };
    temp_dir dir;
    const std::vector<uint8_t> bytes(4096, 0x5A);
    const std::string file = dir.path + "/image";
    ASSERT_TRUE(write_file(file, bytes));
    prepared_image image{};
    std::string detail;
    ASSERT_EQ(prepare_image(file, "", &image, &detail), PELKO_OK) << detail;
    for (auto& c : cases) {
        std::vector<std::string> arguments;
        // Cuts the line at spaces: "write --no-verify" gives "write", then "--no-verify". The last
        // word needs the npos test, because npos + 1 wraps to 0 and would return the same word
        // forever.
        for (std::string line = c.line; !line.empty();) {
            size_t space = line.find(' ');
            arguments.push_back(line.substr(0, space));
            line = space == std::string::npos ? "" : line.substr(space + 1);
        }
        // Added after the split, so a space in the temporary path cannot break it in two.
        arguments.push_back(file);
        cli_options options;
        ASSERT_EQ(parse_command_line(arguments, &options, &detail), PELKO_OK) << c.line << ": " << detail;
        size_t opens = 0; // the board's description, then its write: a refused board is opened once
        // Stands in for opening the board. Each call makes a new port, so the health reply and the
        // upload have to be scripted again every time.
        auto open = [&](const board_record&, const link_timeouts&, board_link* link, std::string*) {
            scripted_port* port;
            *link = scripted_link(&port);
            port->replies[ORLIX_GET_EMMC_PROPERTIES] = reply_record(ORLIX_GET_EMMC_PROPERTIES, c.health);
            script_upload(port);
            ++opens;
            return PELKO_OK;
        };
        board_record board{1, "1-1", 0x2712, "high", PELKO_OK, "4A3B", "Pelko"};
        board_report report;
        write_on_line(
            options, make_line_plan(options, &image, nullptr), board, [](const char*, uint64_t, uint64_t) {},
            &report, open);
        EXPECT_EQ(report.status, c.status) << c.line << ": " << report.detail;
        bool written = c.status == PELKO_OK;
        EXPECT_EQ(opens, written ? 2u : 1u) << c.line;
        EXPECT_EQ(report.record.bytes_written, written ? bytes.size() : 0u) << c.line;
        bool warned = false;
        for (const report_field& field : report.fields)
            warned |= field.key == "warning" && field.value.find("--allow-worn") != std::string::npos;
        EXPECT_EQ(warned, c.warned) << c.line;
        // The health text is three groups of four characters, so index 11 is the last digit of the
        // third: "0x010x020x03" gives '3' - '0' = 3. The value is recorded for refused boards too.
        EXPECT_EQ(report.record.emmc_pre_eol, c.health[11] - '0') << c.line;
    }
    release_prepared_image(&image);
}
