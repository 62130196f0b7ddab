// A board tool run with a time limit: its output, a tool that ends late taken down with all it
// started (nothing left running, nothing left unreaped), and the state the tool starts in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "bounded_command.h"
#include "capture_output.h"
#include "temp_file.h"

// Generous for a tool that ends by itself; the cases that hang never end, so they fail at any limit.
static constexpr int LIMIT_MS = 10000;
// Small, so that the hanging cases end quickly.
static constexpr int SHORT_LIMIT_MS = 200;

class BoundedCommand : public testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir_.path.empty()); }
    temp_dir dir_;
};

TEST_F(BoundedCommand, OutputOfACommandThatEnds) {
    const std::string marker = dir_.path + "/ended";
    struct {
        const char* what;
        std::string command;
        size_t capacity;
        std::string output;
    } cases[] = {
        {"output and exit", "printf 'one\\ntwo'; exit 3", 64, "one\ntwo"},
        {"no output", "true", 64, ""},
        {"raw bytes", "printf 'A\\000B'", 64, std::string("A\0B", 3)},
        {"a pipeline", "printf 'x EXT_CSD 1\\ny\\n' | grep EXT_CSD", 64, "x EXT_CSD 1\n"},
        // Far more than the pipe holds: the rest is read and dropped, so the command runs to its end.
        {"bigger than the buffer", "head -c 300000 /dev/zero | tr '\\0' z; touch " + marker, 5, "zzzzz"},
        {"output closed early", "printf SN; exec >&-; sleep 0.1; touch " + marker, 64, "SN"},
    };
    for (const auto& c : cases) {
        unlink(marker.c_str());
        std::vector<char> output(c.capacity + 1, '#');
        ssize_t length = run_bounded_command(c.command.c_str(), LIMIT_MS, output.data(), c.capacity);
        ASSERT_EQ(length, static_cast<ssize_t>(c.output.size())) << c.what;
        EXPECT_EQ(std::string(output.data(), c.output.size()), c.output) << c.what;
        EXPECT_EQ(output[c.output.size()], '#') << c.what;
        if (c.command.find(marker) != std::string::npos) {
            EXPECT_EQ(access(marker.c_str(), F_OK), 0) << c.what << ": the command did not run to its end";
        }
    }
}

// Orphans of the killed shell come to this process, so that the test can see how they ended.
struct adopting_orphans {
    adopting_orphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~adopting_orphans() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Reaps what is left of a killed command's group: its members came to this process when the shell
// died (a member that died before the shell may have been reaped by it), and each must have been
// killed, not left to finish its sleep. Once none is left to wait for, none is left at all.
static void reap_group(pid_t group, const char* what) {
    int status = 0;
    for (pid_t member; (member = waitpid(-group, &status, 0)) > 0;)
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << what << ": member " << member;
}

// Whether no process is left in `group`. Where this process could not become the orphans' reaper
// (qemu-user does not emulate it), init reaps them: the group is gone soon after they were killed,
// long before their 30 s sleeps would end.
static bool group_ends(pid_t group) {
    for (int tries = 0; tries < 2000; ++tries) {
        if (kill(-group, 0) == -1 && errno == ESRCH) return true;
        usleep(10000);
    }
    return false;
}

TEST_F(BoundedCommand, CommandPastTheLimitEndsWithItsWholeGroup) {
    const std::string record_file = dir_.path + "/record";
    // The shell records its pid (its group), and "ready" once all that holds the output is running:
    // the shell itself, its children, or both.
    const std::string group = "echo $$ > " + record_file + "; ", ready = "echo ready >> " + record_file;
    struct {
        const char* what;
        std::string command;
    } cases[] = {
        {"a hanging tool", group + ready + "; exec sleep 30"},
        {"output closed, tool still running", group + "exec >&-; " + ready + "; exec sleep 30"},
        {"shell waiting for its child", group + "printf part; sleep 30 & " + ready + "; wait"},
        {"shell gone, its child holding the output", group + "sleep 30 & " + ready},
        {"a pipeline", group + "sleep 30 | (" + ready + "; cat)"},
    };
    adopting_orphans adopting;
    for (const auto& c : cases) {
        // A loaded machine may not have the command set up within a short limit: then it runs again
        // with a longer one.
        for (int limit_ms = SHORT_LIMIT_MS;; limit_ms *= 4) {
            unlink(record_file.c_str());
            char output[16];
            output_capture capture;
            ssize_t length = run_bounded_command(c.command.c_str(), limit_ms, output, sizeof output);
            captured_output log = capture.finish();
            EXPECT_EQ(length, -1) << c.what;
            EXPECT_EQ(log.err, "Command still running after " + std::to_string(limit_ms) +
                                   " ms, ended: " + c.command + "\n")
                << c.what;

            std::ifstream recorded(record_file);
            pid_t shell = 0;
            std::string mark;
            recorded >> shell >> mark;
            if (shell > 0) {
                // The shell is reaped already: no zombie of it is left.
                EXPECT_EQ(waitpid(shell, nullptr, WNOHANG), -1) << c.what;
                reap_group(shell, c.what);
                EXPECT_TRUE(group_ends(shell)) << c.what;
            }
            if (mark == "ready") break;
            ASSERT_LT(limit_ms, 30000) << c.what << ": never set up";
        }
    }
}

// The main thread blocks the workers' interrupt, and a service manager may start the daemon with
// SIGPIPE ignored: the tool sees neither.
TEST_F(BoundedCommand, ToolStartsWithNoSignalBlockedOrIgnored) {
    sigset_t blocked, saved_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask);
    struct sigaction ignore = {}, saved_pipe;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved_pipe);

    char output[256];
    ssize_t length = run_bounded_command("sed -n 's/^Sig\\(Blk\\|Ign\\):\\t//p' /proc/self/status", LIMIT_MS,
                                         output, sizeof output - 1);

    sigaction(SIGPIPE, &saved_pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    ASSERT_GT(length, 0);
    output[length] = 0;
    unsigned long long blocked_mask = 0, ignored_mask = 0;
    ASSERT_EQ(sscanf(output, "%llx %llx", &blocked_mask, &ignored_mask), 2) << output;
    EXPECT_EQ(blocked_mask, 0u);
    // The C library's own real-time signals (from 32 up) are its business, not the tool's.
    EXPECT_EQ(ignored_mask & 0x7fffffffu, 0u);
}
