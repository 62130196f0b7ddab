// What a board says of itself, read once per board that is written or verified: its program's
// version, flash size, eMMC health and bridge serial, four control requests. Every record of the
// board carries them, whichever command wrote it, and the line's checks judge them. Owns the reading
// and how its parts go into a record.
#pragma once

#include <string>

#include "board_requirements.h"
#include "run_record.h"

struct board_link;

// Reads every part of facts but the product id (the bus gives that). A query the board refuses or a
// board tool that fails leaves its part unknown and adds a note to facts->notes; only a link that
// fails (gone, silent, broken transfers) fails the reading, with its detail.
pelko_status read_board_facts(board_link* link, board_facts* facts, std::string* detail);

// The facts' parts in the record's board fields (an unknown part stays null) and their notes.
void record_board_facts(const board_facts& facts, operation_record* record);
