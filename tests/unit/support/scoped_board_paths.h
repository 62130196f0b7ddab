// For tests that point the daemon's fixed paths elsewhere: the board_paths record restored after them.
#pragma once

#include "board_paths.h"

// Puts board_paths back as it was when the object was made.
struct scoped_board_paths {
    board_paths_t saved = board_paths;
    ~scoped_board_paths() { board_paths = saved; }
};
