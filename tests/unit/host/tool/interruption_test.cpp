// Ctrl-C and SIGTERM while pelkodfu works: the first asks to stop, a second ends the process at once
// with one sentence and the signal's exit code.
#include <gtest/gtest.h>

#include <csignal>

#include "interruption.h"

TEST(Interruption, TheFirstSignalAsksToStopTheSecondEndsAtOnceWithASentence) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows stops by console events, which raise() does not send";
#else
    // Fork without re-running the binary: under qemu-arm the binary cannot be run again by itself.
    GTEST_FLAG_SET(death_test_style, "fast");
    struct {
        int signal;
        int exit_code;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (auto& c : cases) {
        EXPECT_EXIT(
            {
                catch_interruptions();
                raise(c.signal);
                if (interruption_signal() != c.signal) _exit(1); // the first only asks
                std::string detail;
                if (check_interruption("image incomplete", &detail) != PELKO_ERROR_INTERRUPTED) _exit(2);
                raise(c.signal);
                _exit(3); // never reached: the second ends the process
            },
            testing::ExitedWithCode(c.exit_code),
            "^pelkodfu: stopped at once by a second Ctrl-C or SIGTERM: a board that was being written holds "
            "an incomplete image; write it again.\n$")
            << c.signal;
    }
#endif
}
