// The station's loop on a table of scans: --count serves exactly that many, a board is served once
// per attach, and a board replaced between the scan and the open is neither a failure nor counted:
// the one that replaced it is served as a new arrival.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "interruption.h"
#include "scripted_port.h"
#include "station.h"
#include "temp_file.h"

namespace {

// A board on the bus: its path and its bus address, "1-1@5".
struct attach {
    std::string path;
    uint8_t address;
};

std::string name(const board_record& board) {
    return board.path + "@" + std::to_string(board.address);
}

// The bus as a table of scans; past its end the station is stopped (SIGTERM). A board named in
// gone_when_opened has been replaced by the time the station opens it.
struct scripted_bus {
    std::vector<std::vector<attach>> scans;
    std::set<std::string> gone_when_opened;
    size_t next = 0;
    std::vector<board_record> now; // the last scan
    std::mutex lock;               // opens come from the boards' threads
    std::vector<std::string> served;
    std::vector<uint8_t> image;

    pelko_status scan(std::vector<board_record>* attached) {
        attached->clear();
        if (next == scans.size()) {
            request_interruption(SIGTERM);
            return PELKO_OK;
        }
        for (const attach& a : scans[next++]) {
            attached->push_back({.bus = 1,
                                 .path = a.path,
                                 .product_id = 0x2712,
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
        scripted_port* port;
        *link = scripted_link(&port);
        script_write_and_read_back(port);
        port->image = image; // what the read-back finds
        served.push_back(name(board) + " " + board.serial);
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
         143},
        {"a board that re-enumerated is a new attach",
         0,
         {{{"1-1", 5}}, {}, {{"1-1", 9}}},
         {},
         {"1-1@5 S1-1@5", "1-1@9 S1-1@9"},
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
        cli_options options{.command = cli_command::station, .file = image_file, .count = c.count};
        operation_log log{-1, {}};
        int exit_code = run_station(options, prepared, &log, bus.source());
        request_interruption(0);
        std::sort(bus.served.begin(), bus.served.end());
        EXPECT_EQ(bus.served, c.served) << c.name;
        EXPECT_EQ(exit_code, c.exit_code) << c.name;
    }
    release_prepared_image(&prepared);
}
