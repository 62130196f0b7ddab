/*
 * Finds boards as they arrive. wait_for_boards scans cheaply at a fixed period, and new_attaches
 * compares each scan with the last one kept in the tracker. Only a new arrival leads to the full
 * read and to select_boards, whose answer ends the wait unless it is that no board fits. The two
 * match functions filter by port path and serial prefix.
 */
#include "board_watch.h"

#include <chrono>
#include <thread>

#include "interruption.h"
#include "usb_link.h"

// A board is new when its path was absent from the previous scan or now has another address. One
// replugged between two scans, say 1-1 going from address 5 to 6, is therefore still noticed.
std::vector<board_record> new_attaches(attach_tracker* tracker, const std::vector<board_record>& scan) {
    std::vector<board_record> fresh;
    std::map<std::string, uint8_t> present;
    for (const board_record& board : scan) {
        auto known = tracker->present.find(board.path);
        if (known == tracker->present.end() || known->second != board.address) fresh.push_back(board);
        present[board.path] = board.address;
    }
    // Replaced, not merged: a board that has gone is forgotten, so its return counts as new.
    tracker->present = std::move(present);
    return fresh;
}

// The dot is part of the comparison: prefix 1-1 takes 1-1 and 1-1.2 but not 1-10. An empty list
// takes every path.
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

// Sleeps in steps of at most 100 ms, so a signal is noticed soon: 250 ms becomes 100, 100 and 50.
bool pause_unless_interrupted(unsigned ms) {
    for (unsigned slept = 0; slept < ms && interruption_signal() == 0; slept += 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(100u, ms - slept)));
    return interruption_signal() == 0;
}

pelko_status wait_for_boards(const board_choice& choice, unsigned limit_ms, std::vector<board_record>* boards,
                             std::vector<size_t>* chosen, std::string* detail) {
    auto start = std::chrono::steady_clock::now();
    // Starts empty, so boards already attached count as new in the first scan.
    attach_tracker tracker;
    for (;;) {
        std::vector<board_record> scan;
        pelko_status status = find_boards(&scan, detail, false);
        if (status != PELKO_OK) return status;
        // The strings (and with them which boards are ours) are read again only when something came.
        if (!new_attaches(&tracker, scan).empty()) {
            status = find_boards(boards, detail, true);
            if (status != PELKO_OK) return status;
            status = select_boards(*boards, choice, chosen, detail);
            // Only the lack of a fitting board keeps the wait going; success and any other error
            // go to the caller.
            if (status != PELKO_ERROR_NO_BOARD) return status;
        }
        auto waited = std::chrono::steady_clock::now() - start;
        if (limit_ms > 0 && waited >= std::chrono::milliseconds(limit_ms)) {
            *detail = "waited " + std::to_string(limit_ms / 1000) + " s for " + waited_for(choice);
            return PELKO_ERROR_NO_BOARD;
        }
        if (!pause_unless_interrupted(BOARD_SCAN_PERIOD_MS))
            return check_interruption(("while waiting for " + waited_for(choice)).c_str(), detail);
    }
}
