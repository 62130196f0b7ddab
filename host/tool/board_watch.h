// Boards arriving and leaving, seen by scanning: libusb's hotplug events need a udev daemon to pass
// them on, so a scan is what works everywhere. It reads the kernel's device directory in sysfs, which
// costs next to nothing, and only where that is missing lists devices with a fresh libusb context.
// Knows which boards are new since the last scan (a board that re-enumerated counts as new: its bus
// address changed) and waits for the board a command asks for. The tracker is a plain record.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "board_identity.h"
#include "board_selection.h"
#include "host_status.h"

// How often the bus is scanned while waiting.
inline constexpr unsigned BOARD_SCAN_PERIOD_MS = 500;

// How many scans a board just attached may stay unreadable before the failure is its result.
inline constexpr unsigned UNREADABLE_SCANS = 10;

struct attach_tracker {
    std::map<std::string, uint8_t> present;     // path -> bus address at the last scan
    std::map<std::string, unsigned> unreadable; // path -> scans at which its strings could not be read
};

// The devices with our ids attached now: bus, path, address and product id only (no strings, nothing
// opened; other_device is decided once the strings are read). sysfs_root is normally
// platform_usb_device_directory(); where it is empty or cannot be read, libusb lists the devices.
pelko_status scan_attached(const std::string& sysfs_root, std::vector<board_record>* devices,
                           std::string* detail);

// The records of scan that were not there at the last scan (same path and address), in scan order;
// the tracker then holds scan, so a board that leaves and comes back is new again.
std::vector<board_record> new_attaches(attach_tracker* tracker, const std::vector<board_record>& scan);

// A board just attached may not be readable yet (its device's permissions are set a moment after it
// appears): true while it is to be looked at again at the next scan, up to UNREADABLE_SCANS times, for
// which the tracker forgets it. False for a readable board and once the scans are used up.
bool retry_unreadable(attach_tracker* tracker, const board_record& board);

// The boards among fresh (new since the last scan) that a station serves now, in order and at most
// room of them, from the listing (described) that read their strings: other devices and boards whose
// serial does not match serials are left alone. A fresh board that the listing did not show (it
// failed, listed is not PELKO_OK, or it lagged behind the scan) and one whose strings cannot be read
// yet (retry_unreadable) are forgotten by the tracker, so the next scan looks at them again.
std::vector<board_record> arrivals_to_serve(const std::vector<board_record>& fresh, pelko_status listed,
                                            const std::vector<board_record>& described,
                                            const std::vector<std::string>& serials, size_t room,
                                            attach_tracker* tracker);

// A station's filter: the board's path is one of paths or below one of them ("1-1" takes "1-1" and
// "1-1.3", not "1-10"), its serial starts with one of serials; an empty list takes every board.
bool path_matches(const std::string& path, const std::vector<std::string>& paths);
bool serial_matches(const std::string& serial, const std::vector<std::string>& serials);

// "a board", "the board with serial 4A3B at path 1-1", ...: what a wait is for.
std::string waited_for(const board_choice& choice);

// Scans every BOARD_SCAN_PERIOD_MS until the boards attached make choice select (see select_boards),
// then leaves them in *boards and the chosen indices in *chosen. limit_ms 0 waits without end.
// Strings are read only when something new was attached. PELKO_ERROR_INTERRUPTED on Ctrl-C or
// SIGTERM; PELKO_ERROR_NO_BOARD after limit_ms.
pelko_status wait_for_boards(const board_choice& choice, unsigned limit_ms, std::vector<board_record>* boards,
                             std::vector<size_t>* chosen, std::string* detail);

// Sleeps up to ms, waking early on an interruption; false when one came.
bool pause_unless_interrupted(unsigned ms);
