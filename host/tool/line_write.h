// One board's write on a production line (station, write --all): what the board must be and which
// image it gets are decided on the board before anything is written (--require, --manifest, a worn
// eMMC), from what the board says of itself (board_description), a board
// that is refused is never sent an upload, and the board's LED ring shows where it stands: rotate-
// orange while it is written, breathe-orange once it passed, breathe-red when it failed or was
// refused. A ring that cannot be set is a note in the report, never the board's failure.
#pragma once

#include "board_report.h"
#include "cli.h"
#include "commands.h"
#include "image_manifest.h"
#include "pelko_protocol.h"
#include "prepared_image.h"

inline constexpr unsigned LED_WRITING = ORLIX_LED_ROTATE_ORANGE;
inline constexpr unsigned LED_PASSED = ORLIX_LED_BREATHE_ORANGE;
inline constexpr unsigned LED_FAILED = ORLIX_LED_BREATHE_RED;

struct line_plan {
    const prepared_image* image;    // every board's image, without a manifest
    const image_manifest* manifest; // with one: the image by the board's product and flash size
    board_requirements requirements;
    bool refuse_urgent_pre_eol; // unless --allow-worn
    bool leds;                  // the station and write --all, unless --no-led
};

// The plan of options' run: image (nullptr with a manifest) or manifest, with its images prepared.
line_plan make_line_plan(const cli_options& options, const prepared_image* image,
                         const image_manifest* manifest);

// Writes (and verifies) board as run_board_command does, after the plan admitted it; a board the
// plan refuses is reported PELKO_ERROR_WRONG_BOARD with the reason, and is not written. Returns how
// the opening went, as run_board_command does (PELKO_ERROR_NO_BOARD: the board left).
pelko_status write_on_line(const cli_options& options, const line_plan& plan, const board_record& board,
                           const command_progress& progress, board_report* report, const board_opener& open);
