/*
 * Finds boards as they are plugged in by comparing scans of the bus. scan_attached lists what is
 * there, and new_attaches returns what the attach_tracker did not hold from the scan before, after
 * which a find_boards pass supplies the details to choose by. A board that cannot be judged yet
 * has its path erased from tracker->present, which makes it new again at the next scan; so one
 * tracker must be kept across scans, and new_attaches must run before the functions that erase.
 * wait_for_boards drives this loop until it has a result, time runs out or a signal comes.
 */
#include "board_watch.h"

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "interruption.h"
#include "platform.h"
#include "service_link_identity.h"
#include "usb_link.h"

namespace {

// A number from a sysfs attribute file: hexadecimal for ids, decimal for bus and device numbers.
bool read_attribute(const std::string& path, int base, unsigned long* value) {
    std::ifstream in(path);
    std::string text;
    if (!std::getline(in, text) || text.empty()) return false;
    char* end = nullptr;
    *value = strtoul(text.c_str(), &end, base);
    // The whole line must be a number, since strtoul stops quietly at the first character that
    // does not belong.
    return end && *end == '\0';
}

} // namespace

pelko_status scan_attached(const std::string& sysfs_root, std::vector<board_record>* devices,
                           std::string* detail) {
    devices->clear();
    DIR* dir = sysfs_root.empty() ? nullptr : opendir(sysfs_root.c_str());
    // Without a directory to read, the list and the status both come from find_boards.
    if (!dir) return find_boards(devices, detail, false);
    while (const dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Devices are "BUS-PORT[.PORT...]"; root hubs ("usb1") and interfaces ("1-1:1.0") are not.
        if (name.find(':') != std::string::npos || name.find('-') == std::string::npos) continue;
        std::string base = sysfs_root + "/" + name + "/";
        unsigned long vendor = 0, product = 0, bus = 0, address = 0;
        // A device unplugged during the scan takes its attribute files with it; the failed read
        // drops that entry and leaves the rest of the scan standing.
        if (!read_attribute(base + "idVendor", 16, &vendor) ||
            !read_attribute(base + "idProduct", 16, &product) ||
            !has_board_ids(uint16_t(vendor), uint16_t(product)) ||
            !read_attribute(base + "busnum", 10, &bus) || !read_attribute(base + "devnum", 10, &address))
            continue;
        // Nothing is opened here, so the strings stay empty and PELKO_OK does not yet say that the
        // board can be opened.
        devices->push_back({.bus = uint8_t(bus),
                            .path = name,
                            .product_id = uint16_t(product),
                            .speed = {},
                            .access = PELKO_OK,
                            .serial = {},
                            .product = {},
                            .address = uint8_t(address)});
    }
    closedir(dir);
    // readdir promises no order, so sorting gives callers a steady one. It compares text: 1-10
    // comes before 1-2.
    std::sort(devices->begin(), devices->end(),
              [](const board_record& a, const board_record& b) { return a.path < b.path; });
    return PELKO_OK;
}

std::vector<board_record> new_attaches(attach_tracker* tracker, const std::vector<board_record>& scan) {
    std::vector<board_record> fresh;
    std::map<std::string, uint8_t> present;
    for (const board_record& board : scan) {
        auto known = tracker->present.find(board.path);
        // The address tells a replug between two scans from a board that stayed: path 1-2 known at
        // address 5 and now at 6 counts as new.
        if (known == tracker->present.end() || known->second != board.address) fresh.push_back(board);
        present[board.path] = board.address;
    }
    // A retry count lasts only while its path is still in the scan, so a board plugged in later
    // starts afresh. erase returns the next entry, which keeps the iterator valid.
    for (auto entry = tracker->unreadable.begin(); entry != tracker->unreadable.end();)
        entry = present.count(entry->first) ? std::next(entry) : tracker->unreadable.erase(entry);
    // Replaced as a whole: a path missing from this scan is forgotten, and its return counts as an
    // arrival.
    tracker->present = std::move(present);
    return fresh;
}

// True means the board should be looked at again after the next scan. False means it is readable
// or its retries are used up, and the caller goes on with it as it is.
bool retry_unreadable(attach_tracker* tracker, const board_record& board) {
    if (board.access == PELKO_OK) {
        tracker->unreadable.erase(board.path);
        return false;
    }
    // A new entry starts at 0, so the first UNREADABLE_SCANS failures ask for a retry. Were that
    // 3, the fourth failure would return false and leave the path in present.
    if (++tracker->unreadable[board.path] > UNREADABLE_SCANS) return false;
    tracker->present.erase(board.path);
    return true;
}

std::vector<board_record> arrivals_to_serve(const std::vector<board_record>& fresh, pelko_status listed,
                                            const std::vector<board_record>& described,
                                            const std::vector<std::string>& serials, size_t room,
                                            attach_tracker* tracker) {
    std::vector<board_record> arrived;
    for (const board_record& candidate : fresh) {
        const board_record* board = nullptr;
        // Path and address must both match, or a board swapped in after the scan would be taken
        // for the candidate. A failed listing matches nothing.
        for (size_t i = 0; listed == PELKO_OK && i < described.size(); ++i)
            if (described[i].path == candidate.path && described[i].address == candidate.address)
                board = &described[i];
        if (!board) {
            // Forgetting the path makes the next scan report the candidate again, so a failed or
            // outdated listing does not lose it.
            tracker->present.erase(candidate.path);
            continue;
        }
        // Another device stays in present and is not examined again until it is replugged; testing
        // it first also keeps it out of the retry counts.
        if (board->other_device || retry_unreadable(tracker, *board)) continue;
        // A board still unreadable after its retries has no serial to compare, so it is passed on
        // despite the filter instead of vanishing silently.
        if (board->access == PELKO_OK && !serial_matches(board->serial, serials)) continue;
        if (arrived.size() < room) arrived.push_back(*board);
    }
    return arrived;
}

bool path_matches(const std::string& path, const std::vector<std::string>& paths) {
    for (const std::string& prefix : paths)
        if (path == prefix || path.compare(0, prefix.size() + 1, prefix + ".") == 0) return true;
    return paths.empty();
}

bool serial_matches(const std::string& serial, const std::vector<std::string>& serials) {
    for (const std::string& prefix : serials)
        if (serial.compare(0, prefix.size(), prefix) == 0) return true;
    return serials.empty();
}

std::string waited_for(const board_choice& choice) {
    std::string text = choice.all ? "boards" : "a board";
    if (!choice.serial.empty()) text += " with serial " + choice.serial;
    if (!choice.path.empty()) text += " at " + choice.path;
    return text;
}

bool pause_unless_interrupted(unsigned ms) {
    // One sleep: a signal to this thread ends it early, and waking more often would cost an idle station
    // more than the half second it could gain.
    timespec pause{time_t(ms / 1000), long(ms % 1000) * 1000000};
    if (interruption_signal() == 0) nanosleep(&pause, nullptr);
    // Asked again because a signal may have arrived during the sleep and cut it short.
    return interruption_signal() == 0;
}

pelko_status wait_for_boards(const board_choice& choice, unsigned limit_ms, std::vector<board_record>* boards,
                             std::vector<size_t>* chosen, std::string* detail) {
    auto start = std::chrono::steady_clock::now();
    // Starts empty, so boards attached before the wait began count as new in the first round.
    attach_tracker tracker;
    for (;;) {
        std::vector<board_record> scan;
        pelko_status status = scan_attached(platform_usb_device_directory(), &scan, detail);
        if (status != PELKO_OK) return status;
        // The strings (and with them which boards are ours) are read again only when something came.
        if (!new_attaches(&tracker, scan).empty()) {
            status = find_boards(boards, detail, true);
            if (status != PELKO_OK) return status;
            bool settling = false;
            for (const board_record& board : *boards)
                settling |= !board.other_device && retry_unreadable(&tracker, board);
            // While a board is still settling no choice is made, since its serial could change
            // which boards match. PELKO_ERROR_NO_BOARD means keep waiting; any other status ends
            // the wait.
            status = settling ? PELKO_ERROR_NO_BOARD : select_boards(*boards, choice, chosen, detail);
            if (status != PELKO_ERROR_NO_BOARD) return status;
        }
        auto waited = std::chrono::steady_clock::now() - start;
        // A limit of 0 waits without end. The test comes after the scan, so even a very short
        // limit gets one look at the bus.
        if (limit_ms > 0 && waited >= std::chrono::milliseconds(limit_ms)) {
            *detail = "waited " + std::to_string(limit_ms / 1000) + " s for " + waited_for(choice);
            return PELKO_ERROR_NO_BOARD;
        }
        if (!pause_unless_interrupted(BOARD_SCAN_PERIOD_MS))
            return check_interruption(("while waiting for " + waited_for(choice)).c_str(), detail);
    }
}
