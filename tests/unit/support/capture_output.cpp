/*
 * Points descriptors 1 and 2 at unlinked temporary files, so output that bypasses stdio is caught
 * too, and reads the files back after restoring the originals. A negative saved_out_ marks a
 * capture that is already finished.
 */
#include "capture_output.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

static int temp_file() {
    char name[] = "/tmp/pelko-capture-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) unlink(name);
    return fd;
}

static std::string slurp(int fd) {
    std::string text;
    char chunk[4096];
    // The redirected descriptor is a duplicate sharing this file offset, which writing has left at
    // the end.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    return text;
}

output_capture::output_capture() {
    fflush(stdout);
    fflush(stderr);
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    file_out_ = temp_file();
    file_err_ = temp_file();
    if (saved_out_ < 0 || saved_err_ < 0 || file_out_ < 0 || file_err_ < 0) abort();
    dup2(file_out_, 1);
    dup2(file_err_, 2);
}

captured_output output_capture::finish() {
    captured_output result;
    // The destructor runs this again after an explicit finish(); that second call must not restore
    // or close anything.
    if (saved_out_ < 0) return result;
    // Buffered text has to be flushed while 1 and 2 still lead to the files, or it would miss the
    // capture.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    saved_out_ = saved_err_ = -1;
    result.out = slurp(file_out_);
    result.err = slurp(file_err_);
    close(file_out_);
    close(file_err_);
    return result;
}

output_capture::~output_capture() {
    finish();
}
