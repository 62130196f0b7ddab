// The live state viewers see: a place per port in path order that follows its board from checking to
// its result and back to waiting when the board is taken away; the counts, "k of N" and the last
// failures with plain reasons; the snapshot as JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "station_live.h"

namespace {

// The serial is made from the path, "S1-2" for "1-2", so a test can tell whose serial it sees.
board_record board_at(const std::string& path) {
    return {.bus = 1,
            .path = path,
            .product_id = 0x2712,
            .speed = "high",
            .access = PELKO_OK,
            .serial = "S" + path,
            .product = "Pro DFU"};
}

// The report a board ends with. Its fields and record stay empty, so what the live state shows of
// the end comes from the board, the status and the detail.
board_report ended(const std::string& path, pelko_status status, const std::string& detail) {
    return {.board = board_at(path),
            .status = status,
            .detail = detail,
            .fields = {},
            .seconds = 1,
            .record = {}};
}

// Gives "path:phase" for each port in the order the state holds them, so one comparison checks
// both order and phases.
std::vector<std::string> paths_of(const live_state& state) {
    std::vector<std::string> paths;
    for (const port_state& port : state.ports)
        paths.push_back(port.path + ":" + port_phase_word(port.phase));
    return paths;
}

} // namespace

TEST(StationLive, PortsKeepTheirPlaceInPathOrderThroughABoardsPhases) {
    live_state state;
    // Numbers follow the order of starting: 1 is 1-1.10, 2 is 1-1.2, 3 is 2-1 and 4 is 1-1.3. The
    // calls below name boards by these numbers.
    unsigned number = 0;
    for (const char* path : {"1-1.10", "1-1.2", "2-1", "1-1.3"})
        live_started(&state, ++number, board_at(path), "a.img");
    // Path order compares the numbers in a path: 1-1.10 comes after 1-1.3, where comparing the
    // text would put it before 1-1.2.
    EXPECT_EQ(paths_of(state), (std::vector<std::string>{"1-1.2:checking", "1-1.3:checking",
                                                         "1-1.10:checking", "2-1:checking"}));
    live_progress(&state, 2, "write", {10, 100, 1});
    live_progress(&state, 4, "verify", {50, 100, 1});
    live_finished(&state, 1, ended("1-1.10", PELKO_OK, ""));
    live_left(&state, 3);
    EXPECT_EQ(paths_of(state),
              (std::vector<std::string>{"1-1.2:writing", "1-1.3:verifying", "1-1.10:passed", "2-1:gone"}));
    // Progress after the end changes nothing; a board taken away leaves its place waiting, one in
    // progress stays.
    live_progress(&state, 1, "verify", {1, 2, 1});
    // Returns whether anything changed. With all four paths still attached nothing does, and even
    // the gone port keeps its phase.
    EXPECT_FALSE(live_present(&state, {"1-1.2", "1-1.3", "1-1.10", "2-1"}));
    // Of the three paths now missing, 1-1.10 had passed and 2-1 was gone, so both turn to waiting.
    // 1-1.2 is still writing and is left alone.
    EXPECT_TRUE(live_present(&state, {"1-1.3"}));
    EXPECT_EQ(paths_of(state), (std::vector<std::string>{"1-1.2:writing", "1-1.3:verifying", "1-1.10:waiting",
                                                         "2-1:waiting"}));
    // Index 2 is 1-1.10 in path order. Its old board's serial must not stay on a waiting port.
    EXPECT_EQ(state.ports[2].serial, "");
    // The next board at a path takes its place.
    live_started(&state, 5, board_at("1-1.10"), "a.img");
    EXPECT_EQ(state.ports[2].number, 5u);
    EXPECT_EQ(state.ports[2].phase, port_phase::checking);
    EXPECT_EQ(state.ports.size(), 4u);
}

TEST(StationLive, ResultsCountAndFailuresReadInPlainWords) {
    // A refusal shows its detail as the reason, while the failures here get a general sentence in
    // place of theirs.
    struct {
        pelko_status status;
        const char* detail;
        port_phase phase;
        const char* reason;
    } cases[] = {
        {PELKO_OK, "", port_phase::passed, ""},
        {PELKO_ERROR_WRONG_BOARD, "the manifest names no image for product 0x2711", port_phase::refused,
         "the manifest names no image for product 0x2711"},
        {PELKO_ERROR_LINK_LOST, "ORLIX_GET_STATUS: link_lost", port_phase::failed,
         "The board went away during the operation (unplugged, reset or rebooted)."},
        {PELKO_ERROR_VERIFY, "digest differs", port_phase::failed,
         "The image on the board differs from the file."},
        {PELKO_ERROR_INTERRUPTED, "interrupted", port_phase::failed,
         "Stopped by Ctrl-C or SIGTERM before the operation finished."},
    };
    live_state state;
    state.target = 10;
    unsigned number = 0;
    for (const auto& c : cases) {
        // The paths rise with the number, so the port just finished is the last one and back()
        // finds it.
        std::string path = "1-" + std::to_string(++number);
        live_started(&state, number, board_at(path), "a.img");
        live_finished(&state, number, ended(path, c.status, c.detail));
        EXPECT_EQ(state.ports.back().phase, c.phase) << c.detail;
        EXPECT_EQ(state.ports.back().reason, c.reason);
    }
    // Done counts each board that ended, however it ended: 1 passed + 1 refused + 2 failed + 1
    // interrupted = 5. The interrupted board shows the phase failed but has its own count.
    EXPECT_EQ(live_done(state), 5u);
    EXPECT_EQ(state.passed, 1u);
    EXPECT_EQ(state.refused, 1u);
    EXPECT_EQ(state.failed, 2u);
    EXPECT_EQ(state.interrupted, 1u);
    // Newest first; an interruption is not a failure of the board.
    ASSERT_EQ(state.last_failures.size(), 3u);
    // Board 1-5 was interrupted and is not listed, so the newest failure is 1-4 and the oldest of
    // the three is the refused 1-2.
    EXPECT_EQ(state.last_failures[0].path, "1-4");
    EXPECT_EQ(state.last_failures[2].result, "wrong_board");
    // Twice the limit in new failures pushes out the earlier ones and some of these as well.
    for (unsigned more = 0; more < 2 * LIVE_LAST_FAILURES; ++more) {
        std::string path = "2-" + std::to_string(++number);
        live_started(&state, number, board_at(path), "a.img");
        live_finished(&state, number, ended(path, PELKO_ERROR_TIMEOUT, ""));
    }
    EXPECT_EQ(state.last_failures.size(), LIVE_LAST_FAILURES);
    EXPECT_EQ(state.last_failures[0].number, number);
}

TEST(StationLive, TheSnapshotIsTheRecordsSchemaWithLiveFields) {
    live_state state;
    state.target = 3;
    live_started(&state, 1, board_at("1-2"), "a\"b.img");
    live_progress(&state, 1, "write", {25, 100, 5});
    live_started(&state, 2, board_at("1-1"), "a\"b.img");
    // The control character has to be escaped in the JSON, or the parse below would throw. This
    // board started second, but its path puts it first among the ports.
    live_finished(&state, 2, ended("1-1", PELKO_ERROR_WRONG_BOARD, "product \x01 is not 0x2712"));
    nlohmann::json snapshot =
        nlohmann::json::parse(live_snapshot_json(state, 7200, {.station_id = "line-4", .tag = ""}));
    EXPECT_EQ(snapshot["schema"], RECORD_SCHEMA);
    EXPECT_EQ(snapshot["station"], true);
    EXPECT_EQ(snapshot["station_id"], "line-4");
    // An empty tag reads as null, not as an empty string.
    EXPECT_TRUE(snapshot["tag"].is_null());
    EXPECT_EQ(snapshot["target"], 3);
    EXPECT_EQ(snapshot["done"], 1);
    EXPECT_EQ(snapshot["refused"], 1);
    // One board done in 7200 seconds, or 2 hours, is 0.5 an hour. The refused board counts as
    // done; the one still writing does not.
    EXPECT_EQ(snapshot["boards_per_hour"], 0.5);
    EXPECT_EQ(snapshot["elapsed_seconds"], 7200);
    ASSERT_EQ(snapshot["ports"].size(), 2u);
    const nlohmann::json& refused = snapshot["ports"][0];
    EXPECT_EQ(refused["path"], "1-1");
    EXPECT_EQ(refused["phase"], "refused");
    EXPECT_EQ(refused["result"], "wrong_board");
    EXPECT_EQ(refused["reason"], "product \x01 is not 0x2712");
    // A board that ended has no rate, just as the one still writing has no result yet.
    EXPECT_TRUE(refused["rate"].is_null());
    const nlohmann::json& writing = snapshot["ports"][1];
    EXPECT_EQ(writing["phase"], "writing");
    EXPECT_EQ(writing["image"], "a\"b.img");
    EXPECT_EQ(writing["serial"], "S1-2");
    EXPECT_EQ(writing["done_bytes"], 25);
    EXPECT_EQ(writing["total_bytes"], 100);
    EXPECT_EQ(writing["rate"], 5);
    // The bytes left over the rate: (100 - 25) / 5 = 15 seconds.
    EXPECT_EQ(writing["eta_seconds"], 15);
    EXPECT_TRUE(writing["result"].is_null());
    EXPECT_EQ(snapshot["last_failures"][0]["serial"], "S1-1");
}
