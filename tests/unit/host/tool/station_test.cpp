// The station's loop on a table of scans: --count serves exactly that many, a board is served once
// per attach, and a board replaced between the scan and the open is neither a failure nor counted:
// the one that replaced it is served as a new arrival. A mixed batch: each board gets the image its
// product's manifest rule names, a board the manifest or a --require refuses is never written, the
// LED ring goes writing -> passed or failed, and the summary counts the results.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "capture_output.h"
#include "eventually.h"
#include "interruption.h"
#include "line_write.h"
#include "scripted_port.h"
#include "station.h"
#include "temp_file.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace {

// A board on the bus: its path and its bus address, "1-1@5"; what it says of itself.
struct attach {
    std::string path;
    uint8_t address;
    uint16_t product = 0x2712;
    std::string flash = "67108864";
    std::string emmc = "0x010x020x01"; // life time A, B, pre-EOL
    std::string led_answer = "ledring ok";
    bool corrupt = false;           // stores something else than it was sent
    bool stopped_mid_write = false; // SIGTERM comes while its upload runs
    std::string pause_file = {};    // the write stops after pause_at bytes until this file exists
    size_t pause_at = 0;
};

bool exists(const std::string& file) {
    return access(file.c_str(), F_OK) == 0;
}

// The port of one board, kept by the test across the station's opens of it: what it stored is what
// its read-back gives.
struct kept_port final : usb_port {
    scripted_port* board;
    bool stopped_mid_write;
    std::string pause_file;
    size_t pause_at;
    kept_port(scripted_port* kept, const attach& as)
        : board(kept), stopped_mid_write(as.stopped_mid_write), pause_file(as.pause_file),
          pause_at(as.pause_at) {}
    pelko_status control_in(const vendor_request& request, unsigned timeout_ms,
                            std::vector<uint8_t>* reply) override {
        return board->control_in(request, timeout_ms, reply);
    }
    pelko_status answers(unsigned timeout_ms) override { return board->answers(timeout_ms); }
    pelko_status submit(uint8_t endpoint, uint8_t* buffer, size_t length) override {
        if (endpoint == PELKO_EP_BULK_IN && board->image.empty()) board->image = board->received;
        if (endpoint == PELKO_EP_BULK_OUT && stopped_mid_write) request_interruption(SIGTERM);
        while (endpoint == PELKO_EP_BULK_OUT && !pause_file.empty() && board->received.size() >= pause_at &&
               !exists(pause_file))
            usleep(10000);
        return board->submit(endpoint, buffer, length);
    }
    bool wait_oldest(unsigned limit_ms, bulk_completion* done) override {
        return board->wait_oldest(limit_ms, done);
    }
    void cancel_transfers() override { board->cancel_transfers(); }
    void clear_halt(uint8_t endpoint) override { board->clear_halt(endpoint); }
};

std::string name(const board_record& board) {
    return board.path + "@" + std::to_string(board.address);
}

// The bus as a table of scans; past its end the station is stopped (SIGTERM). A scan named in holds
// stays while the file named there is absent. With log_path, the stop waits until the --log file
// there holds `records` records (so no board is still in progress; a generous bound of scans ends the
// wait for a station that fails to keep them). A board named in gone_when_opened has been replaced by
// the time the station opens it.
struct scripted_bus {
    std::vector<std::vector<attach>> scans;
    std::set<std::string> gone_when_opened;
    std::map<size_t, std::string> holds = {}; // scan index -> file
    size_t next = 0;
    std::vector<board_record> now; // the last scan
    std::mutex lock;               // scans on the station's thread, opens on the boards'
    std::vector<std::string> served;
    std::vector<uint8_t> image;
    std::map<std::string, std::unique_ptr<usb_port>> ports; // by name, made at the first open
    std::map<std::string, attach> attached_as;
    std::string log_path;
    size_t records = 0;
    size_t waited = 0;

    pelko_status scan(std::vector<board_record>* attached) {
        std::lock_guard<std::mutex> guard(lock); // boards being served open their ports meanwhile
        attached->clear();
        if (next > 0 && holds.count(next - 1) && !exists(holds[next - 1])) --next;
        if (next == scans.size()) {
            std::vector<uint8_t> kept = log_path.empty() ? std::vector<uint8_t>{} : read_file(log_path);
            if (size_t(std::count(kept.begin(), kept.end(), '\n')) >= records || ++waited > 1000000)
                request_interruption(SIGTERM);
            return PELKO_OK;
        }
        for (const attach& a : scans[next++]) {
            attached_as[a.path + "@" + std::to_string(a.address)] = a;
            attached->push_back({.bus = 1,
                                 .path = a.path,
                                 .product_id = a.product,
                                 .speed = "high",
                                 .access = PELKO_OK,
                                 .serial = {},
                                 .product = {},
                                 .address = a.address});
        }
        now = *attached;
        return PELKO_OK;
    }

    pelko_status describe(std::vector<board_record>* boards) {
        std::lock_guard<std::mutex> guard(lock);
        *boards = now;
        for (board_record& board : *boards) {
            board.serial = "S" + name(board);
            board.product = "Pelko Pro DFU";
        }
        return PELKO_OK;
    }

    pelko_status open(const board_record& board, board_link* link, std::string* detail) {
        std::lock_guard<std::mutex> guard(lock);
        if (gone_when_opened.count(name(board))) {
            *detail = "the board at " + board.path + " is not the one listed there";
            return PELKO_ERROR_NO_BOARD;
        }
        std::unique_ptr<usb_port>& kept = ports[name(board)];
        scripted_port* port;
        board_link made = scripted_link(&port);
        if (!kept) {
            const attach& a = attached_as[name(board)];
            kept = std::move(made.port);
            script_write_and_read_back(port);
            if (a.corrupt) port->image = std::vector<uint8_t>(8192, 0xEE);
            port->replies[ORLIX_GET_FLASHSIZE] = reply_record(ORLIX_GET_FLASHSIZE, a.flash);
            port->replies[ORLIX_GET_EMMC_PROPERTIES] = reply_record(ORLIX_GET_EMMC_PROPERTIES, a.emmc);
            for (unsigned led : {LED_WRITING, LED_PASSED, LED_FAILED})
                port->replies[led] = reply_record(led, a.led_answer);
            served.push_back(name(board) + " " + board.serial);
        }
        link->port =
            std::make_unique<kept_port>(static_cast<scripted_port*>(kept.get()), attached_as[name(board)]);
        link->timeouts = made.timeouts;
        link->shape = made.shape;
        return PELKO_OK;
    }

    board_source source() {
        return {
            .scan = [this](std::vector<board_record>* attached, std::string*) { return scan(attached); },
            .describe = [this](std::vector<board_record>* boards, std::string*) { return describe(boards); },
            .open = [this](const board_record& board, const link_timeouts&, board_link* link,
                           std::string* detail) { return open(board, link, detail); },
            .scan_period_ms = 1};
    }
};

} // namespace

TEST(Station, ServesEachArrivalOnceAndCountsOnlyTheBoardsItServed) {
    struct {
        const char* name;
        uint64_t count;
        std::vector<std::vector<attach>> scans;
        std::set<std::string> gone_when_opened;
        std::vector<std::string> served; // in order of path
        int exit_code;
    } cases[] = {
        {"--count 2 takes two of three arrivals in one scan",
         2,
         {{{"1-1", 5}, {"1-2", 6}, {"1-3", 7}}},
         {},
         {"1-1@5 S1-1@5", "1-2@6 S1-2@6"},
         0},
        {"a board that stays attached is served once",
         0,
         {{{"1-1", 5}}, {{"1-1", 5}}, {{"1-1", 5}, {"1-2", 8}}, {{"1-1", 5}, {"1-2", 8}}},
         {},
         {"1-1@5 S1-1@5", "1-2@8 S1-2@8"},
         0},
        {"a board that re-enumerated is a new attach",
         0,
         {{{"1-1", 5}}, {}, {{"1-1", 9}}},
         {},
         {"1-1@5 S1-1@5", "1-1@9 S1-1@9"},
         0},
        {"stopped between boards, one of which failed: that board's exit code",
         0,
         {{{"1-1", 5}, {"1-2", 6, 0x2712, "67108864", "0x010x020x01", "ledring ok", true}}},
         {},
         {"1-1@5 S1-1@5", "1-2@6 S1-2@6"},
         11},
        {"a board stopped mid-write: the signal's exit code, whatever the others came to",
         0,
         {{{"1-1", 5, 0x2712, "67108864", "0x010x020x01", "ledring ok", true},
           {"1-2", 6, 0x2712, "67108864", "0x010x020x01", "ledring ok", false, true}}},
         {},
         {"1-1@5 S1-1@5", "1-2@6 S1-2@6"},
         143},
        {"a board replaced between scan and open left: the new one is served, nothing failed",
         1,
         {{{"1-1", 5}}, {{"1-1", 6}}},
         {"1-1@5"},
         {"1-1@6 S1-1@6"},
         0},
    };
    std::vector<uint8_t> image(8192);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7 + 3);
    temp_dir dir;
    const std::string image_file = dir.path + "/image";
    ASSERT_TRUE(write_file(image_file, image));
    prepared_image prepared{};
    std::string detail;
    ASSERT_EQ(prepare_image(image_file, "", &prepared, &detail), PELKO_OK) << detail;
    for (auto& c : cases) {
        scripted_bus bus;
        bus.scans = c.scans;
        bus.gone_when_opened = c.gone_when_opened;
        bus.image = image;
        bus.log_path = dir.path + "/" + std::to_string(&c - cases) + ".log";
        bus.records = c.served.size();
        cli_options options{
            .command = cli_command::station, .file = image_file, .count = c.count, .led = false};
        operation_log log{-1, {}};
        ASSERT_EQ(open_operation_log(bus.log_path, &log, &detail), PELKO_OK) << detail;
        int exit_code = run_station(options, prepared, &log, bus.source());
        close_operation_log(&log);
        request_interruption(0);
        std::sort(bus.served.begin(), bus.served.end());
        EXPECT_EQ(bus.served, c.served) << c.name;
        EXPECT_EQ(exit_code, c.exit_code) << c.name;
    }
    release_prepared_image(&prepared);
}

namespace {

// What a board holds once the station is done with it: "A", "B", "C" (the images), "" (nothing
// written) or "?" (something else); and the LED ring animations it was given, in order.
struct board_outcome {
    std::string holds;
    std::vector<unsigned> leds;
    bool upload_started;
};

board_outcome outcome_of(const scripted_port& port,
                         const std::map<std::string, std::vector<uint8_t>>& images) {
    board_outcome outcome{port.received.empty() ? "" : "?", {}, false};
    for (const auto& [name, bytes] : images)
        if (!port.received.empty() && port.received == bytes) outcome.holds = name;
    for (const vendor_request& request : port.requests) {
        if (request.bRequest == LED_WRITING || request.bRequest == LED_PASSED ||
            request.bRequest == LED_FAILED)
            outcome.leds.push_back(request.bRequest);
        outcome.upload_started |= request.bRequest == ORLIX_WRITE_FIRMWARE;
    }
    return outcome;
}

} // namespace

TEST(Station, WritesEachBoardItsOwnImageOnlyWhenItMeetsTheRunsRequirements) {
    constexpr unsigned W = LED_WRITING, P = LED_PASSED, F = LED_FAILED;
    struct {
        const char* name;
        std::vector<std::string> arguments; // --manifest is the test's manifest (A: 0x2712, B: 0x2711,
                                            // C: 0x2712 with 128 MiB of flash), else image A
        std::vector<attach> boards;
        std::map<std::string, board_outcome> outcomes; // by path
        int exit_code;
        std::string summary; // a line of the text summary
    } cases[] = {
        {"a mixed batch by manifest: each board its image, an unlisted product refused and not written",
         {"--manifest"},
         {{"1-1", 5, 0x2712}, {"1-2", 6, 0x2711}, {"1-3", 7, 0x2710}, {"1-4", 8, 0x2712, "268435456"}},
         {{"1-1", {"A", {W, P}, true}},
          {"1-2", {"B", {W, P}, true}},
          {"1-3", {"", {F}, false}},
          {"1-4", {"C", {W, P}, true}}},
         17,
         "Failed: S1-3@7 (1-3) wrong_board: the manifest names no image for product 0x2710 with 67108864 "
         "bytes "
         "of flash"},
        {"--require product and min-flash refuse the boards that fail them",
         {"--require", "product=0x2712", "--require", "min-flash=0x8000000"},
         {{"1-1", 5, 0x2711, "268435456"}, {"1-2", 6, 0x2712}, {"1-3", 7, 0x2712, "268435456"}},
         {{"1-1", {"", {F}, false}}, {"1-2", {"", {F}, false}}, {"1-3", {"A", {W, P}, true}}},
         17,
         "Results: 1 ok, 2 wrong_board"},
        {"--require max-emmc-life refuses a worn board and one whose health cannot be read",
         {"--require", "max-emmc-life=2"},
         {{"1-1", 5, 0x2712, "67108864", "0x010x050x01"},
          {"1-2", 6, 0x2712, "67108864", "Failed to run command"},
          {"1-3", 7}},
         {{"1-1", {"", {F}, false}}, {"1-2", {"", {F}, false}}, {"1-3", {"A", {W, P}, true}}},
         17,
         "Failed: S1-1@5 (1-1) wrong_board: the board's eMMC life time estimate B is 0x05 (40-50% used), "
         "above the 0x02 allowed"},
        {"an urgent pre-EOL state is refused by default, a health that cannot be read is not",
         {},
         {{"1-1", 5, 0x2712, "67108864", "0x010x020x03"}, {"1-2", 6, 0x2712, "67108864", ""}},
         {{"1-1", {"", {F}, false}}, {"1-2", {"A", {W, P}, true}}},
         17,
         "Results: 1 ok, 1 wrong_board"},
        {"--allow-worn writes the board with an urgent pre-EOL state",
         {"--allow-worn"},
         {{"1-1", 5, 0x2712, "67108864", "0x010x020x03"}},
         {{"1-1", {"A", {W, P}, true}}},
         0,
         "Results: 1 ok"},
        {"a board whose verification fails ends breathing red",
         {},
         {{"1-1", 5, 0x2712, "67108864", "0x010x020x01", "ledring ok", true}, {"1-2", 6}},
         {{"1-1", {"A", {W, F}, true}}, {"1-2", {"A", {W, P}, true}}},
         11,
         "Results: 1 ok, 1 verify_mismatch"},
        {"--no-led leaves the rings alone",
         {"--no-led", "--manifest"},
         {{"1-1", 5, 0x2712}, {"1-2", 6, 0x2710}},
         {{"1-1", {"A", {}, true}}, {"1-2", {"", {}, false}}},
         17,
         "Results: 1 ok, 1 wrong_board"},
        {"a ring the bridge cannot set is a note, the board still passes",
         {},
         {{"1-1", 5, 0x2712, "67108864", "0x010x020x01", "Failed to run command"}},
         {{"1-1", {"A", {W, P}, true}}},
         0,
         "Results: 1 ok"},
    };
    temp_dir dir;
    std::map<std::string, std::vector<uint8_t>> images;
    for (const char* name : {"A", "B", "C"}) {
        images[name] = random_bytes(8192 + 512 * (name[0] - 'A'), name[0]);
        ASSERT_TRUE(write_file(dir.path + "/" + name + ".img", images[name]));
    }
    ASSERT_TRUE(write_file(dir.path + "/manifest.json", std::string(R"({"schema": 1, "images": [
        {"product": "0x2712", "image": "A.img"},
        {"product": 10001, "image": "B.img"},
        {"product": "0x2712", "min_flash": 134217728, "image": "C.img"}]})")));
    for (auto& c : cases) {
        std::vector<std::string> arguments{"station", "--count", std::to_string(c.boards.size())};
        for (const std::string& argument : c.arguments)
            arguments.push_back(argument == "--manifest" ? "--manifest=" + dir.path + "/manifest.json"
                                                         : argument);
        bool by_manifest = std::find(arguments.begin(), arguments.end(),
                                     "--manifest=" + dir.path + "/manifest.json") != arguments.end();
        if (!by_manifest) arguments.push_back(dir.path + "/A.img");
        cli_options options;
        std::string detail;
        ASSERT_EQ(parse_command_line(arguments, &options, &detail), PELKO_OK) << c.name << ": " << detail;
        image_manifest manifest;
        prepared_image image{};
        image.fd = -1;
        if (by_manifest) {
            ASSERT_EQ(load_image_manifest(options.manifest_path, &manifest, &detail), PELKO_OK) << detail;
            ASSERT_EQ(prepare_manifest_images(&manifest, &detail), PELKO_OK) << detail;
        } else {
            ASSERT_EQ(prepare_image(options.file, "", &image, &detail), PELKO_OK) << detail;
        }
        scripted_bus bus;
        bus.scans = {c.boards};
        operation_log log{-1, {}};
        output_capture capture;
        int exit_code = run_station(options, image, &log, bus.source(), by_manifest ? &manifest : nullptr);
        captured_output output = capture.finish();
        request_interruption(0);
        EXPECT_EQ(exit_code, c.exit_code) << c.name;
        for (const auto& [path, expected] : c.outcomes) {
            auto port = std::find_if(bus.ports.begin(), bus.ports.end(),
                                     [&](const auto& kept) { return kept.first.starts_with(path + "@"); });
            ASSERT_NE(port, bus.ports.end()) << c.name << ": " << path << " never opened";
            board_outcome got = outcome_of(*static_cast<scripted_port*>(port->second.get()), images);
            EXPECT_EQ(got.holds, expected.holds) << c.name << ": " << path;
            EXPECT_EQ(got.leds, expected.leds) << c.name << ": " << path;
            EXPECT_EQ(got.upload_started, expected.upload_started) << c.name << ": " << path;
        }
        EXPECT_NE(output.out.find(c.summary + "\n"), std::string::npos) << c.name << ":\n" << output.out;
        release_manifest_images(&manifest);
        release_prepared_image(&image);
    }
}

// The checks behind --require read the board's flash size and eMMC health once; the record of a
// refused board and of a written one both carry what they read.
TEST(Station, RecordsWhatTheChecksReadOfEachBoard) {
    temp_dir dir;
    ASSERT_TRUE(write_file(dir.path + "/A.img", random_bytes(8192, 'A')));
    cli_options options;
    std::string detail;
    ASSERT_EQ(parse_command_line({"--json", "station", "--count", "2", "--require", "max-emmc-life=2",
                                  "--require", "min-flash=0x1000000", dir.path + "/A.img"},
                                 &options, &detail),
              PELKO_OK)
        << detail;
    prepared_image image{};
    ASSERT_EQ(prepare_image(options.file, "", &image, &detail), PELKO_OK) << detail;
    scripted_bus bus;
    bus.scans = {{{"1-1", 5, 0x2712, "67108864", "0x010x050x01"}, {"1-2", 6, 0x2712, "33554432"}}};
    operation_log log{-1, {}};
    output_capture capture;
    int exit_code = run_station(options, image, &log, bus.source(), nullptr);
    captured_output output = capture.finish();
    request_interruption(0);
    release_prepared_image(&image);
    EXPECT_EQ(exit_code, 17);
    struct {
        const char* path;
        std::string members; // of the board's JSON line
    } boards[] = {
        {"1-1", R"("flash_size_bytes":67108864,"emmc_life_a":1,"emmc_life_b":5,"emmc_pre_eol":1)"},
        {"1-2", R"("flash_size_bytes":33554432,"emmc_life_a":1,"emmc_life_b":2,"emmc_pre_eol":1)"},
    };
    for (const auto& board : boards) {
        size_t at = output.out.find(std::string("\"path\":\"") + board.path + "\"");
        ASSERT_NE(at, std::string::npos) << output.out;
        std::string line = output.out.substr(at, output.out.find('\n', at) - at);
        EXPECT_NE(line.find(board.members), std::string::npos) << line;
        auto port = std::find_if(bus.ports.begin(), bus.ports.end(), [&](const auto& kept) {
            return kept.first.starts_with(std::string(board.path) + "@");
        });
        ASSERT_NE(port, bus.ports.end());
        const auto& requests = static_cast<scripted_port*>(port->second.get())->requests;
        EXPECT_EQ(
            std::count_if(requests.begin(), requests.end(),
                          [](const vendor_request& r) { return r.bRequest == ORLIX_GET_EMMC_PROPERTIES; }),
            1)
            << board.path;
    }
}

#ifndef _WIN32 // (A tmux pane and /proc: POSIX systems only.)
namespace {

// The station in a tmux pane, as an operator sees it: the pane's text (with its colours' escapes
// when escapes is set) read with capture-pane.
struct station_pane {
    std::string tmux;
    explicit station_pane(const std::string& name) : tmux("tmux -L " + name + " -f /dev/null ") {}
    ~station_pane() { EXPECT_EQ(system((tmux + "kill-server").c_str()), 0); }
    std::string screen(bool escapes) const {
        FILE* pane = popen((tmux + "capture-pane -p -J" + (escapes ? " -e" : "") + " -t 0").c_str(), "r");
        std::string text;
        if (!pane) return text;
        char buffer[4096];
        for (size_t got; (got = fread(buffer, 1, sizeof buffer, pane)) > 0;)
            text.append(buffer, got);
        pclose(pane);
        return text;
    }
    // The screen once it shows text; empty when it never did within a minute.
    std::string wait_for(const std::string& text) const {
        for (int i = 0; i < 600; ++i) {
            std::string now = screen(false);
            if (now.find(text) != std::string::npos) return now;
            usleep(100000);
        }
        return {};
    }
};

// The row of the port at path: the line that starts with it.
std::string row_of(const std::string& screen, const std::string& path) {
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(path + "  ", 0) == 0) return line;
    return {};
}

} // namespace

// The station as an operator sees it: three boards at once in a terminal of 60, 80 and 120 columns
// (a tmux pane), one of which fails its verification. While the station runs, each port has its row
// in path order with its phase word (green for passed, red for failed, unless NO_COLOR), the failed
// row's reason loses whole words only, and the status line says "3 done". What stays on the screen
// once it stopped are the results and the summary only: no line wrapped past the width, no leftover
// of a block drawn earlier. The station runs in this test binary's DISABLED_ case inside the pane.
TEST(StationTerminal, RowsPerPortAtEachWidthLeaveNoStaleLines) {
#ifdef __arm__
    GTEST_SKIP() << "the pane would start this cross-built binary without the emulator that runs it";
#endif
    if (system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed (scripts/packages)";
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string reason = "The image on the board differs from the file.";
    struct {
        unsigned columns;
        bool no_colour;
    } cases[] = {{60, false}, {80, true}, {120, false}};
    for (const auto& c : cases) {
        temp_dir dir;
        station_pane pane("pelko-station-" + std::to_string(getpid()) + "-" + std::to_string(c.columns));
        // The station's standard output and error are the pane.
        std::string child =
            std::string(c.no_colour ? "NO_COLOR=1 " : "") + "TERM=screen PELKO_PANE_STOP=" + dir.path +
            "/stop " + self +
            " --gtest_also_run_disabled_tests --gtest_filter=StationTerminal.DISABLED_InThePane"
            " --gtest_brief=1; echo pelko-station-ended; sleep 60";
        ASSERT_EQ(
            system((pane.tmux + "new-session -d -x " + std::to_string(c.columns) + " -y 50 \"" + child + "\"")
                       .c_str()),
            0);
        std::string live = pane.wait_for("3 done: 2 passed, 1 failed");
        ASSERT_FALSE(live.empty()) << c.columns << "\n" << pane.screen(false);
        std::string coloured = pane.screen(true);
        ASSERT_TRUE(write_file(dir.path + "/stop", std::string()));
        size_t first = live.find("\n1-1.1.1  "), second = live.find("\n1-1.1.2  "),
               third = live.find("\n1-1.1.3  ");
        EXPECT_TRUE(first < second && second < third && third != std::string::npos) << live;
        EXPECT_NE(row_of(live, "1-1.1.1").find("  passed"), std::string::npos) << live;
        std::string failed = row_of(live, "1-1.1.2");
        size_t word = failed.find("  failed  ");
        ASSERT_NE(word, std::string::npos) << live;
        std::string shown = failed.substr(word + 10);
        EXPECT_EQ((reason + " ").rfind(shown + " ", 0), 0u) << "cut mid-word: " << failed;
        EXPECT_EQ(c.columns == 60, shown != reason) << failed;
        EXPECT_EQ(coloured.find("32mpassed") == std::string::npos, c.no_colour) << coloured;
        EXPECT_EQ(coloured.find("31mfailed") == std::string::npos, c.no_colour) << coloured;

        std::string screen = pane.wait_for("pelko-station-ended");
        ASSERT_FALSE(screen.empty()) << pane.screen(false);
        EXPECT_NE(screen.find("3 boards: 2 ok, 1 failed, 0 interrupted"), std::string::npos) << screen;
        // The live block fits every width; the result lines are plain output, which a terminal of 60
        // columns wraps. -J joins a line the terminal wrapped: one longer than the pane wrapped.
        std::istringstream lines(live + (c.columns >= 80 ? screen : ""));
        for (std::string line; std::getline(lines, line);)
            if (c.columns >= 80 || line.rfind("1-1.1.", 0) == 0 || line.rfind("Waiting", 0) == 0) {
                EXPECT_LT(line.size(), c.columns) << line << "\n" << live;
            }
        std::istringstream after(screen);
        for (std::string line; std::getline(after, line);)
            for (const char* stale : {"ETA", "starting", "Waiting for boards", "  passed"})
                EXPECT_EQ(line.find(stale), std::string::npos) << line << "\n" << screen;
    }
}

TEST(StationTerminal, DISABLED_InThePane) {
    temp_dir dir;
    ASSERT_TRUE(write_file(dir.path + "/A.img", random_bytes(24 << 20, 'A')));
    cli_options options;
    std::string detail;
    ASSERT_EQ(parse_command_line({"station", "--no-led", dir.path + "/A.img"}, &options, &detail), PELKO_OK)
        << detail;
    prepared_image image{};
    ASSERT_EQ(prepare_image(options.file, "", &image, &detail), PELKO_OK) << detail;
    scripted_bus bus;
    bus.scans = {{{"1-1.1.3", 7}, {"1-1.1.1", 5}, {.path = "1-1.1.2", .address = 6, .corrupt = true}}};
    bus.holds[0] = getenv("PELKO_PANE_STOP") ? getenv("PELKO_PANE_STOP") : "";
    operation_log log{-1, {}};
    // Stopped between boards: the exit code of the one that failed.
    EXPECT_EQ(run_station(options, image, &log, bus.source(), nullptr), pelko_exit_code(PELKO_ERROR_VERIFY));
    request_interruption(0);
    release_prepared_image(&image);
}

// The page in a real browser (headless Chromium through station_page_browser.py) while a station
// serves boards: the station runs in this binary's DISABLED_ case, started with the page on a free
// port; gate files move its boards on as the script asks. Screenshots stay in station-page/ of the
// test's working directory.
TEST(StationBrowser, ThePageFollowsBoardsInChromium) {
#ifdef __arm__
    GTEST_SKIP() << "the station would start this cross-built binary without the emulator that runs it";
#endif
#ifndef PELKO_STATION_PAGE
    GTEST_SKIP() << "this build has no page";
#endif
    if (!exists("/usr/bin/chromium") || !exists("/usr/bin/chromedriver") ||
        system("/usr/bin/python3 -c 'import selenium' 2>/dev/null") != 0)
        GTEST_SKIP() << "chromium, chromium-driver or python3-selenium is not installed (scripts/packages)";
    temp_dir dir;
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    pid_t station = fork();
    if (station == 0) {
        setenv("PELKO_PAGE_GATES", dir.path.c_str(), 1);
        std::string errors = dir.path + "/station.err",
                    filter = "--gtest_filter=StationBrowser.DISABLED_Station";
        if (!freopen(errors.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(127);
        execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests", filter.c_str(), nullptr);
        _exit(127);
    }
    ASSERT_GT(station, 0);
    std::string url;
    EXPECT_TRUE(eventually([&] {
        std::string text = read_text(dir.path + "/station.err");
        size_t at = text.find("The station's page: ");
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
        url = text.substr(at + 20, text.find('\n', at) - at - 20);
        return true;
    }));
    std::string script = std::filesystem::path(__FILE__).parent_path() / "station_page_browser.py";
    if (!url.empty()) {
        EXPECT_EQ(
            system(("/usr/bin/python3 " + script + " " + url + " " + dir.path + " station-page").c_str()), 0)
            << read_text(dir.path + "/station.err");
    }
    EXPECT_TRUE(write_file(dir.path + "/stop", std::string()));
    EXPECT_TRUE(write_file(dir.path + "/arrive", std::string()));
    EXPECT_TRUE(write_file(dir.path + "/resume", std::string()));
    int status = 0;
    EXPECT_EQ(waitpid(station, &status, 0), station);
}

TEST(StationBrowser, DISABLED_Station) {
    std::string gates = getenv("PELKO_PAGE_GATES") ? getenv("PELKO_PAGE_GATES") : "";
    ASSERT_FALSE(gates.empty());
    temp_dir dir;
    ASSERT_TRUE(write_file(dir.path + "/A.img", random_bytes(8 << 20, 'A')));
    cli_options options;
    std::string detail;
    ASSERT_EQ(
        parse_command_line({"station", "--no-led", "--http", "0", dir.path + "/A.img"}, &options, &detail),
        PELKO_OK)
        << detail;
    prepared_image image{};
    ASSERT_EQ(prepare_image(options.file, "", &image, &detail), PELKO_OK) << detail;
    scripted_bus bus;
    attach first{.path = "1-1.1", .address = 5, .pause_file = gates + "/resume", .pause_at = 4 << 20};
    bus.scans = {{first}, {first, {.path = "1-1.2", .address = 6, .corrupt = true}}};
    bus.holds = {{0, gates + "/arrive"}, {1, gates + "/stop"}};
    operation_log log{-1, {}};
    // Stopped between boards: the exit code of the one that failed.
    EXPECT_EQ(run_station(options, image, &log, bus.source(), nullptr), pelko_exit_code(PELKO_ERROR_VERIFY));
    request_interruption(0);
    release_prepared_image(&image);
}
#endif
