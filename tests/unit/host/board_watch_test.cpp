// Seeing boards arrive by scanning: what counts as a new attach (a board that re-enumerated does),
// and the station's path and serial prefixes.
#include <gtest/gtest.h>

#include "board_watch.h"

namespace {

// Only the path and the address differ between the boards made here, so a change the tracker
// reports between two scans comes from one of those two.
board_record at(const char* path, uint8_t address) {
    board_record board{1, path, 0x2712, "high", PELKO_OK, "", ""};
    board.address = address;
    return board;
}

} // namespace

// The rows are successive scans of one bus, not separate cases: what counts as fresh in a row
// depends on the rows before it, so adding or moving one changes what later rows should expect.
TEST(BoardWatch, EachAttachIsNewOnce) {
    struct {
        const char* name;
        std::vector<board_record> scan;
        std::vector<std::string> fresh; // "path/address"
    } scans[] = {
        {"nothing yet", {}, {}},
        {"one arrives", {at("1-1", 5)}, {"1-1/5"}},
        {"still there", {at("1-1", 5)}, {}},
        {"a second beside it", {at("1-1", 5), at("1-2", 6)}, {"1-2/6"}},
        {"the first re-enumerated between scans", {at("1-1", 7), at("1-2", 6)}, {"1-1/7"}},
        {"the second leaves", {at("1-1", 7)}, {}},
        // The bus may give it the same address again: gone for a scan, it is new again.
        {"the second comes back", {at("1-1", 7), at("1-2", 6)}, {"1-2/6"}},
    };
    // Declared outside the loop because it carries what the last scan saw into the next one.
    attach_tracker tracker;
    for (const auto& scan : scans) {
        std::vector<std::string> fresh;
        for (const board_record& board : new_attaches(&tracker, scan.scan))
            fresh.push_back(board.path + "/" + std::to_string(board.address));
        EXPECT_EQ(fresh, scan.fresh) << scan.name;
    }
}

// A path prefix has to end at a port boundary, so "1-1" takes in "1-1.3" but not "1-10", while a
// serial prefix is cut at any character. For both, an empty list matches every board and one
// matching entry is enough.
TEST(BoardWatch, PathAndSerialPrefixes) {
    struct {
        const char* path;
        std::vector<std::string> paths;
        bool matches;
    } paths[] = {
        {"1-1", {}, true},          {"1-1", {"1-1"}, true},        {"1-1.3", {"1-1"}, true},
        {"1-1.3.2", {"1-1"}, true}, {"1-10", {"1-1"}, false},      {"2-1", {"1-1"}, false},
        {"1-1", {"1-1.3"}, false},  {"2-1", {"1-1", "2-1"}, true},
    };
    for (const auto& c : paths)
        EXPECT_EQ(path_matches(c.path, c.paths), c.matches) << c.path;
    struct {
        const char* serial;
        std::vector<std::string> serials;
        bool matches;
    } serials[] = {
        {"4A3B2C1D", {}, true},       {"4A3B2C1D", {"4A"}, true}, {"4A3B2C1D", {"4A3B2C1D"}, true},
        {"4A3B2C1D", {"3B"}, false},  {"4A", {"4A3B"}, false},    {"", {"4A"}, false},
        {"BB01", {"4A", "BB"}, true},
    };
    for (const auto& c : serials)
        EXPECT_EQ(serial_matches(c.serial, c.serials), c.matches) << c.serial;
}
