// Start-up on the real kernel: the log of a good start, and the exit statuses of the failures.
#include "board_support.h"

namespace {

constexpr char HOLDER_GADGET[] = "/sys/kernel/config/usb_gadget/holder";

// name becomes part of the test's name, so it may hold only letters, digits and underscores.
// stderr_text is searched for within the error output, so it may be just a part of it.
struct startup_failure {
    const char* name;
    std::string prepare; // shell commands that break the board
    std::string undo;    // shell commands that mend it again
    int exit_status;
    const char* stderr_text;
};

// An empty undo means the test runs no mending command. The holder gadget is taken apart in the
// reverse order of its making: unbound from the controller, then the function's link removed, then
// the directories, the gadget's own last, since configfs refuses to remove what is still in use.
const startup_failure startup_failures[] = {
    {"NoSerialLine", "board-layout serial none", "", 2, "Unable to open /proc/cpuinfo ("},
    {"NoControllerFile", "board-layout controller none", "", 1,
     "Unable to open /dev/gadget/1000480000.usb and /dev/gadget/fe980000.usb (No such file or directory)\n"
     "Did you forget to execute this:\nmkdir /dev/gadget ; mount -t gadgetfs gadgetfs /dev/gadget\n?\n"},
    // The kernel's own source/sink gadget holds the only controller: gadgetfs takes the device's
    // registration but cannot serve it, and the first read of events fails.
    {"ControllerHeldByAnotherGadget",
     std::string("g=") + HOLDER_GADGET +
         " && mkdir -p $g/configs/c.1 $g/functions/SourceSink.0 && echo 0x1d6b > $g/idVendor"
         " && echo 0x0104 > $g/idProduct && ln -s $g/functions/SourceSink.0 $g/configs/c.1/"
         " && ls /sys/class/udc | head -n1 > $g/UDC",
     std::string("g=") + HOLDER_GADGET +
         " && echo > $g/UDC && rm $g/configs/c.1/SourceSink.0 && rmdir $g/configs/c.1 "
         "$g/functions/SourceSink.0 $g",
     255, "Read error -1 (Invalid argument)\n"},
};

class StartupFailure : public BoardTest, public ::testing::WithParamInterface<startup_failure> {};

TEST_P(StartupFailure, ExitsWithItsStatusAndSaysWhy) {
    const auto& failure = GetParam();
    // If the board could not be broken, the daemon might start normally, and the wait for its exit
    // would prove nothing.
    ASSERT_EQ(0, shell(failure.prepare));
    start_daemon();
    int status = wait_daemon_exit(10000);
    // The board is mended before the results are judged, and a failed undo does not end the test,
    // so the status and output are still checked.
    if (!failure.undo.empty()) {
        EXPECT_EQ(0, shell(failure.undo));
    }
    EXPECT_EQ(failure.exit_status, status);
    // The version line is expected even from a start that fails.
    EXPECT_TRUE(daemon_stdout().starts_with("wug Vv1.4\n"));
    EXPECT_NE(std::string::npos, daemon_stderr().find(failure.stderr_text)) << daemon_stderr();
}

INSTANTIATE_TEST_SUITE_P(Board, StartupFailure, ::testing::ValuesIn(startup_failures),
                         [](const auto& test) { return std::string(test.param.name); });

class Startup : public BoardTest {};

TEST_F(Startup, LogsTheSerialAndRegistersTheDevice) {
    start_board();
    std::string out = daemon_stdout();
    // The log shows the whole serial, unlike string descriptor 3, which leaves out the first 8
    // characters.
    EXPECT_TRUE(out.starts_with("wug Vv1.4\n SOC Serial number [" + board_soc_serial() + "] \n")) << out;
    EXPECT_NE(std::string::npos, out.find("ep0 configured\n"));
    EXPECT_NE(std::string::npos, out.find("EP0 CONNECT\n"));
}

TEST_F(Startup, SecondDaemonFindsTheControllerBusyAndTheFirstKeepsServing) {
    start_board();
    // The second daemon runs in the foreground, so the shell returns only once it has exited. Its
    // output goes to files of its own, apart from the first one's log.
    EXPECT_EQ(1, shell(std::string(DAEMON_PATH) + " > /tmp/second.out 2> /tmp/second.err"));
    std::string second_err = shell_output("cat /tmp/second.err");
    EXPECT_NE(std::string::npos, second_err.find("Unable to open /dev/gadget/1000480000.usb and"))
        << second_err;
    EXPECT_TRUE(daemon_running());
    board_link link{};
    open_link(&link);
    std::vector<uint8_t> reply;
    std::string detail;
    // A running process alone would not show that the first daemon still serves the controller; an
    // answered request does.
    EXPECT_EQ(PELKO_OK, run_vendor_request(&link, ORLIX_GET_VERSION, make_vendor_request(ORLIX_GET_VERSION),
                                           &reply, &detail))
        << detail;
    close_board(&link);
}

} // namespace
