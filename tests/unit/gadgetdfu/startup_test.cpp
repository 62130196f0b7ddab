// Start-up: the SoC serial taken from the cpuinfo text, and the unchanged daemon binary started in a
// private mount namespace that gives it its fixed paths (/proc/cpuinfo, /dev/gadget).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "board_paths.h"
#include "capture_output.h"
#include "scoped_board_paths.h"
#include "startup.h"
#include "temp_file.h"
#include "worker_signals.h"

// Checks start-up at three levels. GrabSocSerial is called directly on small cpuinfo texts, with
// its full 17-byte buffer compared. The daemon binary is then run as a child process: a test
// writes the cpuinfo and controller files into a scratch directory, run_daemon mounts them at the
// fixed paths and returns output and exit status, and the test reads the controller files back to
// see what was registered. The last test looks at signal masks in threads of its own process.
TEST(GrabSocSerial, TakesTheValueOfTheSerialLineUpToItsEnd) {
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string cpuinfo = dir.path + "/cpuinfo";
    scoped_board_paths saved;
    board_paths.cpuinfo = cpuinfo.c_str();
    struct {
        const char* name;
        std::string text;
        int result;
        // usb_serial is the last eight characters of the serial, or all of it when it is shorter:
        // "1234abcd5" has nine, so the first is dropped and "234abcd5" remains.
        std::string serial, usb_serial;
    } cases[] = {
        {"board cpuinfo",
         "processor\t: 0\nHardware\t: Pelko Pro\nRevision\t: p10420\n"
         "Serial\t\t: 100000003b5a1c2d\nModel\t\t: Pelko Pro\n",
         0, "100000003b5a1c2d", "3b5a1c2d"},
        {"no final line break", "Serial\t\t: 0123456789abcdef", 0, "0123456789abcdef", "89abcdef"},
        {"longer value keeps 16", "Serial\t\t: 0123456789abcdefXYZ\n", 0, "0123456789abcdef", "89abcdef"},
        {"CR and blanks dropped", "Serial\t\t: 00000000deadbeef \t\r\n", 0, "00000000deadbeef", "deadbeef"},
        {"short value", "Serial\t\t: 1234abcd5\nModel\t\t: Pelko Pro\n", 0, "1234abcd5", "234abcd5"},
        {"shorter than 8", "Serial\t\t: dead\r\nModel\t\t: Pelko Pro\n", 0, "dead", "dead"},
        {"empty value", "Serial\t\t: \n", 0, "", ""},
        {"first serial line wins", "Serial\t\t: aaaaaaaa11111111\nSerial\t\t: bbbbbbbb22222222\n", 0,
         "aaaaaaaa11111111", "11111111"},
        {"after a line longer than the line limit",
         std::string(700, 'x') + "\nSerial\t\t: 100000003b5a1c2d\n", 0, "100000003b5a1c2d", "3b5a1c2d"},
        {"one tab is not the serial line", "Serial\t: 0123456789abcdef\n", -1, "", ""},
        {"no serial line", "processor\t: 0\nmodel name\t: x86\n", -1, "", ""},
        {"empty file", "", -1, "", ""},
    };
    for (const auto& c : cases) {
        write_file(cpuinfo, c.text);
        char serial[17];
        // Fills the buffer with a visible byte so that any position GrabSocSerial leaves unwritten
        // shows up in the comparison below.
        memset(serial, 'X', sizeof serial);
        output_capture capture;
        int result = GrabSocSerial(serial);
        captured_output log = capture.finish();
        EXPECT_EQ(result, c.result) << c.name;
        if (result != 0) {
            // The file can be opened in these cases, yet a text without a serial line gives the
            // same message as a failed open. Only the start is compared, which leaves the reason
            // in the parentheses open.
            EXPECT_EQ(log.err.rfind("Unable to open " + cpuinfo + " (", 0), 0u) << c.name << ": " << log.err;
            continue;
        }
        EXPECT_EQ(log.err, "") << c.name;
        // Compares all 17 bytes rather than a C string: "dead" must be followed by 13 NULs, and a
        // 16-character serial by exactly one.
        EXPECT_EQ(std::string(serial, sizeof serial), c.serial + std::string(17 - c.serial.size(), '\0'))
            << c.name;
        EXPECT_STREQ(usb_serial_text(serial), c.usb_serial.c_str()) << c.name;
    }

    // Here the open itself fails, so the reason is known and the whole message can be compared.
    board_paths.cpuinfo = "/nonexistent/cpuinfo";
    char serial[17];
    output_capture capture;
    EXPECT_EQ(GrabSocSerial(serial), -1);
    EXPECT_EQ(capture.finish().err,
              "Unable to open /nonexistent/cpuinfo (No such file or directory)\n Aborting \n");
}

namespace {

const char BOARD_CPUINFO[] = "processor\t: 0\nSerial\t\t: 100000003b5a1c2d\nModel\t\t: Pelko Pro\n";
// The serial must stay equal to the one in BOARD_CPUINFO, since the daemon prints what it has
// parsed from there.
const std::string BANNER = "wug Vv1.4\n SOC Serial number [100000003b5a1c2d] \n";
const std::string NO_CONTROLLER_HINT =
    "Did you forget to execute this:\nmkdir /dev/gadget ; mount -t gadgetfs "
    "gadgetfs /dev/gadget\n?\n";

// Gives the daemon a /dev of its own (a tmpfs with the few device nodes it may meet, and a gadget
// directory of symbolic links made by `$3`) and $1/cpuinfo as /proc/cpuinfo; stderr goes to $1/err.
const char NAMESPACE_SCRIPT[] = R"(set -e
mount -t tmpfs tmpfs "$1/dev"
for node in null zero full random urandom; do : > "$1/dev/$node"; mount --bind "/dev/$node" "$1/dev/$node"; done
mkdir "$1/dev/gadget"
cd "$1/dev/gadget"
eval "$3"
cd /
mount --bind "$1/cpuinfo" /proc/cpuinfo
mount --move "$1/dev" /dev
exec "$2" 2>"$1/err"
)";

struct daemon_run {
    bool registered; // printed "ep0 configured" and was then killed in its event loop
    // Stays -1 when a signal ended the process, as for a daemon killed after registering.
    int exit_status; // when it ended by itself
    std::string out, err;
};

// Runs the daemon binary; a daemon that registers is killed once it has said so, since its event
// reads on a stand-in controller file never end.
daemon_run run_daemon(const std::string& dir, const std::string& gadget_setup) {
    // The result is ignored because later cases of a test find the directory already made. It
    // stays empty out here, as the tmpfs is mounted on it only inside the private namespace.
    mkdir((dir + "/dev").c_str(), 0755);
    int out_pipe[2];
    EXPECT_EQ(pipe(out_pipe), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        close(out_pipe[0]);
        close(out_pipe[1]);
        // unshare and the script's last line both replace their process by exec, so pid ends up
        // being the daemon itself: the kill below hits it directly and waitpid returns its own
        // status.
        execlp("unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c", NAMESPACE_SCRIPT,
               "sh", dir.c_str(), PELKO_DAEMON_BINARY, gadget_setup.c_str(), static_cast<char*>(nullptr));
        // Reached only when unshare could not be started. _exit keeps the child from running the
        // test program's exit handlers and flushing its copied buffers.
        _exit(127);
    }
    // While the parent holds a write end open, read never reports end of file, and the loop would
    // hang after a daemon that ends by itself.
    close(out_pipe[1]);
    daemon_run run{false, -1, "", ""};
    char chunk[4096];
    for (ssize_t n; (n = read(out_pipe[0], chunk, sizeof chunk)) > 0;) {
        run.out.append(chunk, static_cast<size_t>(n));
        // Searches all output so far, not just the new chunk, because the line may be split over
        // two reads.
        if (run.out.find("ep0 configured\n") != std::string::npos) {
            run.registered = true;
            kill(pid, SIGKILL);
            break;
        }
    }
    close(out_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    // Read only after waitpid, when the daemon can add nothing more to the file.
    run.err = read_text(dir + "/err");
    return run;
}

class DaemonBinary : public ::testing::Test {
  protected:
    void SetUp() override {
        // Tries the same unshare options as run_daemon with a harmless command, so that a machine
        // that forbids them skips the tests instead of failing them.
        if (system("unshare --mount --propagation private true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "unshare of a mount namespace is not permitted here";
        ASSERT_FALSE(dir.empty());
        write_file(dir + "/cpuinfo", BOARD_CPUINFO);
        // These plain files play the two controllers; which of them the daemon can find depends on
        // the links that each case makes.
        write_file(dir + "/primary", "");
        write_file(dir + "/secondary", "");
    }
    temp_dir scratch;
    // Must stay below scratch: members are initialised in the order of declaration, and this
    // reference binds to a string inside it.
    const std::string& dir = scratch.path;
};

} // namespace

TEST_F(DaemonBinary, EndsWithItsStatusWhenStartUpFails) {
    // "$1" is left for the script's eval to expand, where it is the scratch directory.
    const std::string primary_link = "ln -s \"$1/primary\" 1000480000.usb";
    struct {
        const char* name;
        std::string cpuinfo, gadget_setup;
        // Only the low eight bits of a status reach the parent, so an exit with -1 reads as 255.
        int exit_status;
        // Start and end of stderr are compared apart so that the reason between them can vary; an
        // empty err_end matches anything.
        std::string out, err_start, err_end;
    } cases[] = {
        {"no serial line", "processor\t: 0\nSerial\t: 100000003b5a1c2d\n", primary_link, 2, "wug Vv1.4\n",
         "Unable to open /proc/cpuinfo (", ")\n Aborting \n"},
        {"no controller file", BOARD_CPUINFO, "", 1, BANNER,
         "Unable to open /dev/gadget/1000480000.usb and /dev/gadget/fe980000.usb (No such file or "
         "directory)\n" +
             NO_CONTROLLER_HINT,
         ""},
        {"registration write fails", BOARD_CPUINFO, "ln -s /dev/full 1000480000.usb", 255, BANNER,
         "Write error -1 (No space left on device)\n", ""},
    };
    for (const auto& c : cases) {
        write_file(dir + "/cpuinfo", c.cpuinfo);
        daemon_run run = run_daemon(dir, c.gadget_setup);
        EXPECT_FALSE(run.registered) << c.name;
        EXPECT_EQ(run.exit_status, c.exit_status) << c.name << ": " << run.err;
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_EQ(run.err.rfind(c.err_start, 0), 0u) << c.name << ": " << run.err;
        EXPECT_TRUE(run.err.size() >= c.err_end.size() &&
                    run.err.compare(run.err.size() - c.err_end.size(), c.err_end.size(), c.err_end) == 0)
            << c.name << ": " << run.err;
        // Only the first case links this file. There it shows that a daemon without a serial ends
        // before it writes a registration.
        EXPECT_EQ(read_text(dir + "/primary"), "") << c.name << ": /dev/gadget was not to be touched";
    }
}

TEST_F(DaemonBinary, RegistersOnTheFirstControllerFileWithItsProductId) {
    struct {
        const char* name;
        std::string gadget_setup;
        std::string used, unused;
        uint8_t product_low;
    } cases[] = {
        {"both controllers", "ln -s \"$1/primary\" 1000480000.usb; ln -s \"$1/secondary\" fe980000.usb",
         "primary", "secondary", 0x12},
        {"second controller only", "ln -s \"$1/secondary\" fe980000.usb", "secondary", "primary", 0x11},
    };
    for (const auto& c : cases) {
        // Empties what the case before wrote: primary is used by the first case and must be found
        // untouched after the second.
        write_file(dir + "/primary", "");
        write_file(dir + "/secondary", "");
        daemon_run run = run_daemon(dir, c.gadget_setup);
        ASSERT_TRUE(run.registered) << c.name << ": " << run.out << run.err;
        // Compares a prefix, as the daemon may print more between registering and being killed.
        EXPECT_EQ(run.out.rfind(BANNER + "ep0 configured\n", 0), 0u) << c.name;
        EXPECT_EQ(run.err, "") << c.name;
        std::string record = read_text(dir + "/" + c.used);
        // 68 bytes come before the device descriptor, and the descriptor itself takes 18.
        ASSERT_EQ(record.size(), 86u) << c.name;
        // The product id sits at offset 10 of a device descriptor, low byte first: 68 + 10 = 78.
        // With 0x27 in byte 79, the ids are 0x2712 and 0x2711.
        EXPECT_EQ(uint8_t(record[78]), c.product_low) << c.name;
        EXPECT_EQ(uint8_t(record[79]), 0x27) << c.name;
        // The explicit length keeps the two NULs, at which a plain C string would end.
        EXPECT_EQ(record.substr(68, 4), std::string("\x12\x01\x00\x00", 4))
            << c.name << ": device descriptor last";
        EXPECT_EQ(read_text(dir + "/" + c.unused), "") << c.name;
    }
}

// The workers' interrupt signal is blocked in the main thread from start-up and let through only in
// the threads made with the workers' attributes: a signal from outside reaches a worker or waits.
TEST(WorkerInterrupt, ReachesOnlyTheWorkers) {
    auto blocked = [] {
        sigset_t mask;
        // With a null new set the call changes nothing and only reports the calling thread's mask.
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        return sigismember(&mask, SIGUSR1) == 1;
    };
    // Each flag starts as the opposite of what is expected, so a check that never ran fails the
    // test.
    bool main_blocked = false, worker_blocked = true, other_blocked = false;
    std::thread main_thread([&] { // stands for the daemon's main thread; the test's own stays as it is
        // Has to come before the threads are made, because a new thread inherits its creator's
        // mask at that moment.
        block_worker_interrupt();
        main_blocked = blocked();
        pthread_attr_t attr;
        init_worker_thread_attr(&attr);
        pthread_t worker, other;
        // pthread_create takes a plain function pointer, which a lambda with captures cannot
        // become; statics can be used without capturing them.
        static bool* worker_result;
        static bool* other_result;
        worker_result = &worker_blocked;
        other_result = &other_blocked;
        static bool (*check)();
        check = +blocked;
        ASSERT_EQ(0, pthread_create(
                         &worker, &attr,
                         [](void*) -> void* {
                             *worker_result = check();
                             return nullptr;
                         },
                         nullptr));
        // Null attributes leave the inherited mask in force, in contrast to the worker above.
        ASSERT_EQ(0, pthread_create(
                         &other, nullptr,
                         [](void*) -> void* {
                             *other_result = check();
                             return nullptr;
                         },
                         nullptr));
        pthread_join(worker, nullptr);
        pthread_join(other, nullptr);
        pthread_attr_destroy(&attr);
    });
    // The flags may be read only after this join, which also orders the threads' writes before the
    // checks.
    main_thread.join();
    EXPECT_TRUE(main_blocked);
    EXPECT_FALSE(worker_blocked);
    EXPECT_TRUE(other_blocked) << "any other thread the main thread makes keeps it blocked";
}
