// The station's lines: one per board in progress, one result per board, the waiting line's tally.
#include <gtest/gtest.h>

#include "station_view.h"

TEST(StationView, ResultLinesTellOkFailedAndInterruptedApart) {
    // The serial in this record opens each expected line after the path. The record's own leading
    // 1 does not show: the #3 comes from the number passed to station_result_line.
    board_record board{1, "1-1.2", 0x2712, "high", PELKO_OK, "4A3B2C1D", "Pelko Pro DFU"};
    struct {
        pelko_status status;
        std::string detail;
        uint64_t written;
        bool verified;
        // An ok line is built from the byte count, the verified flag and the seconds: 8388608 /
        // 1048576 gives 8.00 MiB. A failed line puts the status name before the detail, so
        // link_lost appears twice when the detail ends with it. An interrupted line shows the
        // detail alone.
        const char* line;
    } cases[] = {
        {PELKO_OK, "", 8388608, true, "#3 1-1.2 4A3B2C1D: ok, 8.00 MiB written and verified in 2.50 s"},
        {PELKO_OK, "", 1024, false, "#3 1-1.2 4A3B2C1D: ok, 1.00 KiB written, not verified in 2.50 s"},
        {PELKO_ERROR_LINK_LOST, "upload stopped after 1.00 MiB: link_lost", 0, false,
         "#3 1-1.2 4A3B2C1D: failed, link_lost: upload stopped after 1.00 MiB: link_lost"},
        {PELKO_ERROR_INTERRUPTED, "interrupted, image incomplete", 0, false,
         "#3 1-1.2 4A3B2C1D: interrupted, image incomplete"},
    };
    station_tally tally{0, 0, 0};
    for (const auto& c : cases) {
        board_report report{board, c.status, c.detail,
                            {},    2.5,      {.bytes_written = c.written, .verified = c.verified}};
        EXPECT_EQ(station_result_line(3, report), c.line);
        // The same four statuses feed the tally, which must keep an interrupted board out of the
        // failed count: 2 ok, 1 failed, 1 interrupted.
        count_result(&tally, c.status);
    }
    EXPECT_EQ(tally.ok, 2u);
    EXPECT_EQ(tally.failed, 1u);
    EXPECT_EQ(tally.interrupted, 1u);
}

TEST(StationView, PlainBoardLinesShowPhaseAndProgress) {
    // With an empty serial the line prints "-" in its place, and before a phase is reported it
    // says "starting".
    station_board board{
        .number = 7, .board = {1, "2-1", 0x2712, "high", PELKO_OK, "", ""}, .line = no_progress_yet};
    EXPECT_EQ(station_board_line(board), "#7 2-1 - starting");
    board.line.phase = "verify";
    board.line.progress = {512, 1024, 1};
    std::string plain = station_board_line(board);
    // rfind with position 0 can match only at the start, so this is a prefix check; whatever
    // follows the percentage is left open.
    EXPECT_EQ(plain.rfind("#7 2-1 - verify  50%", 0), 0u) << plain;
}

// A port's row at each width keeps whole fields only: ETA goes first, then the rate, then the bar;
// the phase word and the percentage stay. Colour paints the phase word of an ended board alone.
TEST(StationView, PortRowsDropWholeFieldsAtNarrowWidths) {
    // The third progress value acts as elapsed seconds: 12 MiB in 3 s gives 4.00 MiB/s, and the 12
    // MiB still to go at that rate gives ETA 0:03.
    port_state port{.path = "1-1.2",
                    .number = 3,
                    .phase = port_phase::writing,
                    .progress = {12 << 20, 24 << 20, 3},
                    .serial = "4A3B2C1D"};
    struct {
        // Zero columns means no width limit, so the row keeps every field.
        unsigned columns;
        const char* row;
    } cases[] = {
        {0, "1-1.2  #3  4A3B2C1D  writing  [##########----------]  50%  12.0 MiB / 24.0 MiB  4.00 MiB/s  "
            "ETA 0:03"},
        {120, "1-1.2  #3  4A3B2C1D  writing  [##########----------]  50%  12.0 MiB / 24.0 MiB  4.00 MiB/s  "
              "ETA 0:03"},
        {80, "1-1.2  #3  4A3B2C1D  writing  [##########----------]  50%  12.0 MiB / 24.0 MiB"},
        {60, "1-1.2  #3  4A3B2C1D  writing  50%  12.0 MiB / 24.0 MiB"},
        {40, "1-1.2  #3  4A3B2C1D  writing  50%"},
        {20, "1-1.2  writing  50%"},
    };
    for (const auto& c : cases) {
        std::string row = station_port_row(port, c.columns, false);
        EXPECT_EQ(row, c.row) << c.columns;
        // A row must stay strictly shorter than the terminal, leaving the last column free. The
        // 20-column row is 19 characters, the longest that passes. Zero is skipped because it sets
        // no limit.
        if (c.columns) {
            EXPECT_LT(row.size(), c.columns) << row;
        }
    }
    port.serial = std::string(300, 'S'); // goes last, but whole
    // The short "#3" would fit in 60 columns, yet it is gone along with the long serial: the row
    // is not refilled with smaller fields once they are dropped.
    EXPECT_EQ(station_port_row(port, 60, false), "1-1.2  writing  50%");
    EXPECT_EQ(station_port_row(port, 8, false), "1-1.2  writing  50%"); // too narrow: nothing is cut

    port_state failed{.path = "1-1.3",
                      .number = 4,
                      .phase = port_phase::failed,
                      .serial = "77",
                      .reason = "The board went away during the operation (unplugged, reset or rebooted)."};
    // Unlike the other fields, the reason may be shortened, but only between words: this row has
    // 53 characters, and " operation" would make it 63.
    EXPECT_EQ(station_port_row(failed, 60, false), "1-1.3  #4  77  failed  The board went away during the");
    EXPECT_EQ(station_port_row(failed, 0, true),
              "1-1.3  #4  77  \x1b[1;31mfailed\x1b[0m  The board went away during the operation "
              "(unplugged, reset or rebooted).");
    // With no number or serial set, the row leaves those fields out and prints no placeholder.
    port_state passed{.path = "1-1.4", .phase = port_phase::passed};
    EXPECT_EQ(station_port_row(passed, 80, true), "1-1.4  \x1b[1;32mpassed\x1b[0m");
    EXPECT_EQ(station_port_row(passed, 80, false), "1-1.4  passed");
}

// The status line says what the station does, "k of N" with --count, the counts and the pace, and
// drops whole fields on a narrow terminal.
TEST(StationView, StatusLineTellsKOfNAndWhatTheStationDoes) {
    station_view view;
    view.waiting_for = "boards at 1-1";
    view.live.passed = 4;
    view.live.failed = 1;
    // Zero elapsed seconds gives no pace, and without a target the text is "5 done" rather than "5
    // of N".
    EXPECT_EQ(station_status_line(view, 0, 0),
              "Waiting for boards at 1-1; 5 done: 4 passed, 1 failed, 0 refused; Ctrl-C stops");
    view.live.target = 10;
    view.active.push_back({.number = 6, .board = {}, .line = no_progress_yet});
    // An active board replaces the waiting text even though waiting_for is still set. The pace
    // counts failed boards too: 5 done in 600 s is 30.0 per hour.
    EXPECT_EQ(station_status_line(view, 600, 0),
              "Writing 1 board; 5 of 10 done: 4 passed, 1 failed, 0 refused; 30.0 per hour; Ctrl-C stops");
    EXPECT_EQ(station_status_line(view, 600, 80),
              "Writing 1 board; 5 of 10 done: 4 passed, 1 failed, 0 refused; 30.0 per hour");
    // Dropping only the pace would leave exactly 60 characters, which is one too many because the
    // last column stays free, so the refused count goes as well.
    EXPECT_EQ(station_status_line(view, 600, 60), "Writing 1 board; 5 of 10 done: 4 passed, 1 failed");
    EXPECT_EQ(station_status_line(view, 600, 40), "5 of 10 done: 4 passed, 1 failed");
}

TEST(StationView, TheSummaryCountsEachResultAndNamesTheFailures) {
    station_summary summary;
    board_record board{1, "1-1", 0x2712, "high", PELKO_OK, "4A3B2C1D", "Pelko Pro DFU"};
    for (pelko_status status :
         {PELKO_OK, PELKO_ERROR_WRONG_BOARD, PELKO_OK, PELKO_ERROR_INTERRUPTED, PELKO_ERROR_LINK_LOST}) {
        // The path is built before the board is added, so boards + 1 yields 1-1 to 1-5 in order,
        // and the failures below can be matched to their place in the status list.
        board.path = "1-" + std::to_string(summary.boards + 1);
        add_to_summary(&summary, {board, status, status == PELKO_OK ? "" : "why", {}, 1, {}});
    }
    // Results are sorted by status name, failures stay in the order they arrived. The interrupted
    // board 1-4 is counted but not named as a failure. All 5 boards enter the rate: 5 in 90 s is
    // 200.0 per hour.
    EXPECT_EQ(summary_lines(summary, 90), "Results: 1 interrupted, 1 link_lost, 2 ok, 1 wrong_board\n"
                                          "Failed: 4A3B2C1D (1-2) wrong_board: why\n"
                                          "Failed: 4A3B2C1D (1-5) link_lost: why\n"
                                          "5 boards in 1.5 min: 200.0 per hour\n");
    // The text starts with a comma and has no outer braces, so it must be appended to a JSON
    // object that is already open and has a member.
    EXPECT_EQ(summary_json_members(summary, 90),
              ",\"results\":{\"interrupted\":1,\"link_lost\":1,\"ok\":2,\"wrong_board\":1},\"failures\":["
              "{\"serial\":\"4A3B2C1D\",\"path\":\"1-2\",\"result\":\"wrong_board\",\"detail\":\"why\"},"
              "{\"serial\":\"4A3B2C1D\",\"path\":\"1-5\",\"result\":\"link_lost\",\"detail\":\"why\"}],"
              "\"seconds\":90.000,\"boards_per_hour\":200.0");
    // An empty summary over zero seconds prints no rate, which would otherwise need a division by
    // zero.
    EXPECT_EQ(summary_lines({}, 0), "Results: none\n0 boards in 0.0 min\n");
}
