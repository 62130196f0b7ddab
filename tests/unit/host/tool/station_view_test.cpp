// The station's lines: one per board in progress, one result per board, the waiting line's tally.
#include <gtest/gtest.h>

#include "station_view.h"

TEST(StationView, ResultLinesTellOkFailedAndInterruptedApart) {
    board_record board{1, "1-1.2", 0x2712, "high", PELKO_OK, "4A3B2C1D", "Pelko Pro DFU"};
    struct {
        pelko_status status;
        std::string detail;
        uint64_t written;
        bool verified;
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
        count_result(&tally, c.status);
    }
    EXPECT_EQ(tally.ok, 2u);
    EXPECT_EQ(tally.failed, 1u);
    EXPECT_EQ(tally.interrupted, 1u);
}

TEST(StationView, BoardLinesShowPhaseAndProgress) {
    station_board board{
        .number = 7, .board = {1, "2-1", 0x2712, "high", PELKO_OK, "", ""}, .line = no_progress_yet};
    EXPECT_EQ(station_board_line(board, 0), "#7 2-1 - starting");
    board.line.phase = "verify";
    board.line.progress = {512, 1024, 1};
    std::string plain = station_board_line(board, 0);
    EXPECT_EQ(plain.rfind("#7 2-1 - verify  50%", 0), 0u) << plain;
    // On a terminal the line takes its width and never reaches the last column; a long serial is cut.
    for (unsigned columns : {40u, 80u, 200u}) {
        std::string live = station_board_line(board, columns);
        EXPECT_LE(live.size(), columns - 1) << live;
        EXPECT_EQ(live.find("[") != std::string::npos, columns >= 80) << columns << ": " << live;
        if (columns == 80) {
            EXPECT_EQ(live.size(), 79u) << live;
        }
    }
    board.board.serial = std::string(300, 'S');
    EXPECT_EQ(station_board_line(board, 80).size(), 79u);

    station_view view;
    view.waiting_for = "boards at 1-1";
    view.tally = {4, 1, 0};
    EXPECT_EQ(station_status_line(view),
              "Waiting for boards at 1-1 (5 done: 4 ok, 1 failed, 0 interrupted); Ctrl-C stops");
}

TEST(StationView, TheSummaryCountsEachResultAndNamesTheFailures) {
    station_summary summary;
    board_record board{1, "1-1", 0x2712, "high", PELKO_OK, "4A3B2C1D", "Pelko Pro DFU"};
    for (pelko_status status :
         {PELKO_OK, PELKO_ERROR_WRONG_BOARD, PELKO_OK, PELKO_ERROR_INTERRUPTED, PELKO_ERROR_LINK_LOST}) {
        board.path = "1-" + std::to_string(summary.boards + 1);
        add_to_summary(&summary, {board, status, status == PELKO_OK ? "" : "why", {}, 1, {}});
    }
    EXPECT_EQ(summary_lines(summary, 90), "Results: 1 interrupted, 1 link_lost, 2 ok, 1 wrong_board\n"
                                          "Failed: 4A3B2C1D (1-2) wrong_board: why\n"
                                          "Failed: 4A3B2C1D (1-5) link_lost: why\n"
                                          "5 boards in 1.5 min: 200.0 per hour\n");
    EXPECT_EQ(summary_json_members(summary, 90),
              ",\"results\":{\"interrupted\":1,\"link_lost\":1,\"ok\":2,\"wrong_board\":1},\"failures\":["
              "{\"serial\":\"4A3B2C1D\",\"path\":\"1-2\",\"result\":\"wrong_board\",\"detail\":\"why\"},"
              "{\"serial\":\"4A3B2C1D\",\"path\":\"1-5\",\"result\":\"link_lost\",\"detail\":\"why\"}],"
              "\"seconds\":90.000,\"boards_per_hour\":200.0");
    EXPECT_EQ(summary_lines({}, 0), "Results: none\n0 boards in 0.0 min\n");
}
