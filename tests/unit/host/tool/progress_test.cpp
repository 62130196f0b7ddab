// Progress lines: the bar, bytes, rate and ETA.
#include <gtest/gtest.h>

#include <csignal>

#include "capture_output.h"
#include "interruption.h"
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

// Fitted to a terminal: the bar takes the room the rest leaves, and no line reaches the last column
// (where it would wrap and leave a stale line at the next redraw).
TEST(Progress, LinesFitTheTerminalsWidth) {
    const transfer_progress half{1048576, 2097152, 2};
    const std::string head = "#3 1-1 4A3B2C1D write";
    for (unsigned columns : {40u, 80u, 200u}) {
        std::string line = fit_progress_line(head, half, columns);
        EXPECT_LE(line.size(), columns - 1) << line;
        EXPECT_EQ(line.rfind(head + " ", 0), 0u) << line;
        size_t open = line.find('['), close = line.find(']');
        if (columns == 40) {
            EXPECT_EQ(open, std::string::npos) << line; // no room for a bar: none, and the line is cut
            EXPECT_EQ(line.size(), 39u) << line;
        } else {
            ASSERT_NE(close, std::string::npos) << line;
            size_t bar = close - open - 1;
            if (columns == 80)
                EXPECT_EQ(line.size(), 79u) << line; // the bar takes what is left
            else
                EXPECT_EQ(bar, 50u) << line; // up to its largest

            EXPECT_EQ(line.substr(open + 1, bar / 2), std::string(bar / 2, '#')) << line;
        }
    }
    EXPECT_EQ(fit_line(std::string(100, 'x'), 80), std::string(79, 'x'));
    EXPECT_EQ(fit_line("short", 80), "short");
}

#ifdef SIGWINCH // (Windows signals no resize: the width is asked at every redraw there.)
// A resized terminal gets its lines again at once, not at the next redraw period.
TEST(Progress, AResizedTerminalIsRedrawnAtOnce) {
    catch_interruptions();
    signal(SIGINT, SIG_DFL); // the test's process keeps the default stops
    signal(SIGTERM, SIG_DFL);
    progress_display display;
    open_progress_display(&display, true, {"1-1"});
    output_capture capture;
    show_progress(&display, 0, "write", 1, 100); // the first draw
    show_progress(&display, 0, "write", 2, 100); // within the period: not drawn
    raise(SIGWINCH);
    show_progress(&display, 0, "write", 3, 100); // drawn for the resize
    show_progress(&display, 0, "write", 4, 100); // within the period again
    std::string drawn = capture.finish().err;
    signal(SIGWINCH, SIG_DFL);
    EXPECT_NE(drawn.find(" 1%"), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find(" 2%"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find(" 3%"), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find(" 4%"), std::string::npos) << drawn;
}
#endif
