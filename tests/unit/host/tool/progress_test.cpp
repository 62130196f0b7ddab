// Progress lines: the bar, bytes, rate and ETA.
#include <gtest/gtest.h>

#include "progress.h"

TEST(Progress, LinesWithAndWithoutAKnownTotal) {
    struct {
        transfer_progress progress;
        unsigned bar_width;
        const char* text;
    } cases[] = {
        {{0, 2097152, 0}, 10, "[----------]   0%  0 B / 2.00 MiB  -  ETA --:--"},
        {{1048576, 2097152, 2}, 10, "[#####-----]  50%  1.00 MiB / 2.00 MiB  512 KiB/s  ETA 0:02"},
        {{2097152, 2097152, 4}, 10, "[##########] 100%  2.00 MiB / 2.00 MiB  512 KiB/s  ETA 0:00"},
        {{1048576, 2097152, 2}, 0, " 50%  1.00 MiB / 2.00 MiB  512 KiB/s  ETA 0:02"},
        {{3145728, 0, 3}, 10, "3.00 MiB  1.00 MiB/s"}, // a whole-image read: no total, no bar
        {{3000, 2000, 1}, 4, "[####] 100%  1.95 KiB / 1.95 KiB  1.95 KiB/s  ETA 0:00"},
    };
    for (auto c : cases)
        EXPECT_EQ(format_progress(c.progress, c.bar_width), c.text);
}
