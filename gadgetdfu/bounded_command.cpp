#include "bounded_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

extern char** environ;

// How often a command whose output has ended is looked at for its exit: tools exit as their output
// ends, so the first look mostly finds them gone.
static constexpr long long EXIT_CHECK_US = 5000;

static long long now_us() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

// Starts the shell on `command_line` with its standard output on a new pipe. Returns the shell's
// pid, which is also its process group, and stores the pipe's reading end; -1 when it cannot start.
static pid_t start_shell(const char* command_line, int* read_end) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    // A group of its own, so that the limit reaches everything the tool starts. The tool begins with
    // no signal blocked or ignored: the main thread blocks the workers' interrupt, and a daemon
    // started with SIGPIPE ignored would leave a pipeline's writer running after its reader is gone.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command_line),
                          nullptr};
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (failed) {
        close(ends[0]);
        return -1;
    }
    *read_end = ends[0];
    return pid;
}

ssize_t run_bounded_command(const char* command_line, int limit_ms, char* output, size_t capacity) {
    int fd = -1;
    const pid_t pid = start_shell(command_line, &fd);
    if (pid < 0) return -1;
    const long long deadline = now_us() + limit_ms * 1000LL;
    size_t stored = 0;
    bool output_open = true, exited = false;
    for (long long left; !exited && (left = deadline - now_us()) > 0;) {
        if (output_open) {
            pollfd ready = {fd, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>((left + 999) / 1000)) <= 0) continue;
            char dropped[4096];
            const bool keep = stored < capacity;
            const ssize_t received =
                keep ? read(fd, output + stored, capacity - stored) : read(fd, dropped, sizeof dropped);
            if (received < 0 && errno == EINTR) continue;
            if (received <= 0)
                output_open = false; // a failed read ends the output like its end
            else if (keep)
                stored += static_cast<size_t>(received);
        } else {
            // Anything but "still running" means there is nothing left to wait for (a process that
            // ignores SIGCHLD has its children reaped by the kernel).
            if (waitpid(pid, nullptr, WNOHANG) != 0)
                exited = true;
            else
                usleep(static_cast<useconds_t>(std::min(left, EXIT_CHECK_US)));
        }
    }
    if (!exited) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        fprintf(stderr, "Command still running after %d ms, ended: %s\n", limit_ms, command_line);
    }
    close(fd);
    return exited ? static_cast<ssize_t>(stored) : -1;
}
