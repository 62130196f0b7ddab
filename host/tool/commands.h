// The pelkodfu commands on one board: each opens the board, does its work through the host library
// and fills a report (named fields for text and JSON output, or the failure and its detail).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board_identity.h"
#include "board_report.h"
#include "cli.h"
#include "prepared_image.h"

// phase: "write", "verify" or "read"; total 0 when not known.
using command_progress = std::function<void(const char* phase, uint64_t done, uint64_t total)>;

struct board_link;
struct link_timeouts;

// Opens the board a command runs on. The tool's is open_listed_board; tests open a scripted board.
using board_opener = std::function<pelko_status(const board_record& board, const link_timeouts& timeouts,
                                                board_link* link, std::string* detail)>;
// Opens the board at board's path, which must still be that board (open_board with it as listed).
pelko_status open_listed_board(const board_record& board, const link_timeouts& timeouts, board_link* link,
                               std::string* detail);

// The map of the bytes to write that prepare_image is to use: write and station look for one beside
// the image unless told otherwise (--bmap, --no-bmap, --sparse-holes); verify compares every byte.
map_choice image_map_choice(const cli_options& options);

// A board tool's output that tells nothing: empty (the tool printed nothing, or never ran and the
// bytes stayed zero) or the daemon's text for a tool it could not start.
bool tool_failed(const std::string& output);

// Runs options.command (anything but help and list) on an opened board; fills report's fields,
// detail and, for write and verify, what their record learns on the link; returns the command's
// status. image is the prepared image of write and verify (shared by every board), else nullptr.
pelko_status run_command_on_link(const cli_options& options, board_link* link, const std::string& file,
                                 const prepared_image* image, const command_progress& progress,
                                 board_report* report);

// Opens board with open and runs options.command (anything but help and list) on it; file is the
// command's file for this board (read --all gives each board its own output). For write and verify,
// report's record is whole afterwards, also when the board could not be opened; facts, when given, is
// what the board already said of itself (write and verify read it themselves otherwise). Returns how
// the opening went: PELKO_ERROR_NO_BOARD when the board is gone from its path or another stands there.
pelko_status run_board_command(const cli_options& options, const board_record& board, const std::string& file,
                               const prepared_image* image, const command_progress& progress,
                               board_report* report, const board_opener& open,
                               const board_facts* facts = nullptr);
