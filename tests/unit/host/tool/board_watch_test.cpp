// Seeing boards arrive by scanning: what counts as a new attach (a board that re-enumerated does),
// and the station's path and serial prefixes.
#include <gtest/gtest.h>

#include <filesystem>

#include <cstdio>

#include "board_watch.h"
#include "temp_file.h"

namespace {

board_record at(const char* path, uint8_t address) {
    board_record board{1, path, 0x2712, "high", PELKO_OK, "", ""};
    board.address = address;
    return board;
}

} // namespace

// The rows are successive scans of one bus and depend on their order, because each is judged
// against what the tracker kept from the row before.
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
    attach_tracker tracker;
    for (const auto& scan : scans) {
        std::vector<std::string> fresh;
        // An attach is told apart by path and address together: 1-1 at address 7 is new although
        // 1-1 at address 5 was already seen.
        for (const board_record& board : new_attaches(&tracker, scan.scan))
            fresh.push_back(board.path + "/" + std::to_string(board.address));
        EXPECT_EQ(fresh, scan.fresh) << scan.name;
    }
}

// A path prefix ends at a port boundary: 1-1 covers 1-1.3 and 1-1.3.2, the ports behind it, but
// not 1-10, which a plain text prefix would accept. An empty list matches every path, and
// otherwise one matching entry is enough.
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
    // Serials use a plain text prefix, anchored at the start, so 3B inside the serial does not
    // count. A board with an empty serial passes only when no prefix is asked for.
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

// Permissions may come a moment after the board: it is looked at again for a few scans, then its
// access failure is its result; a board that leaves starts afresh.
TEST(BoardWatch, AnUnreadableBoardIsLookedAtAgainForAFewScans) {
    board_record locked = at("1-1", 5);
    locked.access = PELKO_ERROR_PERMISSION;
    attach_tracker tracker;
    // Each round makes the two calls in the order a station needs: new_attaches reports the board
    // and remembers it, then retry_unreadable makes it new again for the next scan, as long as
    // retries are left.
    for (unsigned scan = 0; scan < UNREADABLE_SCANS; ++scan) {
        ASSERT_EQ(new_attaches(&tracker, {locked}).size(), 1u) << scan;
        EXPECT_TRUE(retry_unreadable(&tracker, locked)) << scan;
    }
    // The retries are used up here. The board is reported one last time, the false answer leaves
    // it remembered, and the following scan no longer shows it as new.
    ASSERT_EQ(new_attaches(&tracker, {locked}).size(), 1u);
    EXPECT_FALSE(retry_unreadable(&tracker, locked));
    EXPECT_TRUE(new_attaches(&tracker, {locked}).empty()) << "served once its scans were used up";

    // A scan without the board drops both the attach and its count of retries, so the same path
    // and address start over.
    new_attaches(&tracker, {});
    ASSERT_EQ(new_attaches(&tracker, {locked}).size(), 1u);
    EXPECT_TRUE(retry_unreadable(&tracker, locked)) << "back after leaving: a fresh start";
    // A record that can be read needs no retry, and asking about it also clears the count kept for
    // that board.
    EXPECT_FALSE(retry_unreadable(&tracker, at("1-1", 5)));
    EXPECT_TRUE(tracker.unreadable.empty());
}

// The scan reads the kernel's device directory: devices with our ids, with bus, path and address;
// root hubs, interfaces and other vendors' devices are left out.
TEST(BoardWatch, ScanReadsTheDeviceDirectory) {
    temp_dir sysfs;
    const std::string& root = sysfs.path;
    // Each entry left out fails for a different reason: 1-1:1.0 carries our ids but is an
    // interface, 1-2 has our vendor with another product, 2-1 has our product id under another
    // vendor, and 27x2 is not a hexadecimal number.
    struct {
        const char* name;
        const char* vendor;
        const char* product;
        const char* busnum;
        const char* devnum;
    } entries[] = {
        {"usb1", "1d6b", "0002", "1", "1"},    {"1-1", "0a5c", "2712", "1", "7"},
        {"1-1:1.0", "0a5c", "2712", "1", "7"}, {"3-2.4", "0a5c", "2711", "3", "12"},
        {"1-2", "0a5c", "2764", "1", "3"},     {"2-1", "046d", "2712", "2", "4"},
        {"1-3", "0a5c", "27x2", "1", "5"},
    };
    // The newline matches how the kernel ends its attribute files, so the scan has to parse values
    // with it. A failed ASSERT in here leaves only the lambda, not the test.
    auto put = [](const std::string& path, const char* text) {
        ASSERT_TRUE(write_file(path, std::string(text) + "\n")) << path;
    };
    for (const auto& e : entries) {
        std::string dir = root + "/" + e.name;
        ASSERT_TRUE(std::filesystem::create_directory(dir)) << dir;
        put(dir + "/idVendor", e.vendor);
        put(dir + "/idProduct", e.product);
        put(dir + "/busnum", e.busnum);
        put(dir + "/devnum", e.devnum);
    }
    std::vector<board_record> devices;
    std::string detail;
    ASSERT_EQ(scan_attached(root, &devices, &detail), PELKO_OK) << detail;
    std::vector<std::string> seen;
    for (const board_record& device : devices)
        seen.push_back(device.path + " bus " + std::to_string(device.bus) + " address " +
                       std::to_string(device.address) + " product " + std::to_string(device.product_id));
    // Products are printed in decimal, so 0x2712 shows as 10002 and 0x2711 as 10001. The
    // comparison includes the order, which directory iteration by itself does not promise.
    EXPECT_EQ(seen, (std::vector<std::string>{"1-1 bus 1 address 7 product 10002",
                                              "3-2.4 bus 3 address 12 product 10001"}));
}

namespace {

board_record listed_as(const char* path, uint8_t address, const char* serial, bool other_device = false) {
    board_record board = at(path, address);
    board.serial = serial;
    board.other_device = other_device;
    return board;
}

// The serial shows which record was served: those from the scan have no serial set, so 1-1/AA01
// can only come from the listing.
std::vector<std::string> paths_of(const std::vector<board_record>& boards) {
    std::vector<std::string> paths;
    for (const board_record& board : boards)
        paths.push_back(board.path + "/" + board.serial);
    return paths;
}

} // namespace

// What a station serves of the boards that just arrived: those the listing shows as boards whose
// serial matches, no more than it has room for; a board the listing missed is looked at again.
TEST(BoardWatch, ArrivalsToServe) {
    const std::vector<board_record> scan = {at("1-1", 5), at("1-2", 6), at("1-3", 7), at("1-4", 8)};
    const std::vector<board_record> listing = {listed_as("1-1", 5, "AA01"), listed_as("1-2", 6, "AA02"),
                                               listed_as("1-3", 7, "BB03"), listed_as("1-4", 8, "", true)};
    struct {
        const char* name;
        pelko_status listed;
        std::vector<board_record> described;
        std::vector<std::string> serials;
        size_t room;
        std::vector<std::string> served;
        // Boards passed over on purpose, for lack of room, for their serial or as another device,
        // stay remembered and are not offered again. Those the listing could not confirm are: in
        // the swap case the scan saw 1-2 at address 6 and the listing has it at 9, so neither is
        // served and 1-2 comes up as new.
        std::vector<std::string> again; // seen as new at the next scan
    } cases[] = {
        {"every board, not the other device",
         PELKO_OK,
         listing,
         {},
         SIZE_MAX,
         {"1-1/AA01", "1-2/AA02", "1-3/BB03"},
         {}},
        {"more boards than room: exactly room", PELKO_OK, listing, {}, 2, {"1-1/AA01", "1-2/AA02"}, {}},
        {"serial prefix", PELKO_OK, listing, {"AA"}, SIZE_MAX, {"1-1/AA01", "1-2/AA02"}, {}},
        {"the listing failed", PELKO_ERROR_IO, listing, {}, SIZE_MAX, {}, {"1-1", "1-2", "1-3", "1-4"}},
        {"the listing missed one",
         PELKO_OK,
         {listing[0], listing[2], listing[3]},
         {},
         SIZE_MAX,
         {"1-1/AA01", "1-3/BB03"},
         {"1-2"}},
        {"a board swapped in since the scan",
         PELKO_OK,
         {listing[0], listed_as("1-2", 9, "CC09"), listing[2], listing[3]},
         {},
         SIZE_MAX,
         {"1-1/AA01", "1-3/BB03"},
         {"1-2"}},
    };
    for (const auto& c : cases) {
        // The tracker is filled by the first new_attaches and then changed by arrivals_to_serve.
        // Repeating the same scan afterwards reports exactly the boards that were taken out of it
        // again, so the three calls must keep this order.
        attach_tracker tracker;
        std::vector<board_record> fresh = new_attaches(&tracker, scan);
        EXPECT_EQ(paths_of(arrivals_to_serve(fresh, c.listed, c.described, c.serials, c.room, &tracker)),
                  c.served)
            << c.name;
        std::vector<std::string> again;
        for (const board_record& board : new_attaches(&tracker, scan))
            again.push_back(board.path);
        EXPECT_EQ(again, c.again) << c.name;
    }
}
