// Progress lines: durations, rates, the bar and its ETA.
#include <gtest/gtest.h>

#include "progress.h"

TEST(Progress, Durations) {
    struct {
        double seconds;
        const char* text;
    } cases[] = {{0, "0:00"},       {59.4, "0:59"}, {59.6, "1:00"}, {65, "1:05"},
                 {3723, "1:02:03"}, {-1, "--:--"},  {1e9, "--:--"}};
    for (auto c : cases)
        EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
}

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
