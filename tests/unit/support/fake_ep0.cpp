/*
 * Answers waits and reads from global scripts and logs reads and writes in ep0_log. Waits, event
 * reads and data reads share script_pos and so work through one sequence, while zero-length reads
 * advance a position of their own. reset_fake_ep0 clears the scripts, the log and both positions,
 * so it has to run before a script is filled.
 */
#include "fake_ep0.h"

#include <cerrno>
#include <cstring>

#include "ep0_io.h"

std::vector<ep0_transfer> ep0_log;
std::vector<ep0_step> ep0_script;
std::vector<int> ep0_zero_read_errors;
static size_t script_pos, zero_read_pos;

void reset_fake_ep0() {
    ep0_log.clear();
    ep0_script.clear();
    ep0_zero_read_errors.clear();
    script_pos = zero_read_pos = 0;
}

short ep0_poll(int, short events) {
    if (script_pos >= ep0_script.size()) return POLLIN & events;
    short ready = ep0_script[script_pos].ready;
    // A step with neither input nor an error has no read to follow, so the wait uses it up;
    // otherwise it stays for take_step.
    if (!(ready & (POLLIN | POLLERR | POLLNVAL))) script_pos++;
    return ready;
}

// The next step into buf; `past_end` is what a read past the script's end does.
static ssize_t take_step(void* buf, size_t len, ssize_t past_end, int past_end_errno) {
    if (script_pos >= ep0_script.size()) {
        if (past_end < 0) errno = past_end_errno;
        if (past_end > 0) memset(buf, 0, static_cast<size_t>(past_end));
        return past_end;
    }
    const ep0_step& step = ep0_script[script_pos++];
    if (step.error) {
        errno = step.error;
        return -1;
    }
    // Bytes beyond len are dropped, not kept for the next read: a 10-byte step read with len 8
    // delivers 8 and is spent.
    size_t n = step.bytes.size() < len ? step.bytes.size() : len;
    if (n) memcpy(buf, step.bytes.data(), n);
    return static_cast<ssize_t>(n);
}

ssize_t ep0_read(int, void* buf, size_t len) {
    ep0_log.push_back({ep0_transfer::READ, len, {}});
    if (len == 0) {
        int error = zero_read_pos < ep0_zero_read_errors.size() ? ep0_zero_read_errors[zero_read_pos++] : 0;
        if (error == 0) return 0;
        errno = error;
        return -1;
    }
    return take_step(buf, len, -1, EBADF);
}

ssize_t ep0_read_data(int, void* buf, size_t len) {
    ep0_log.push_back({ep0_transfer::DATA, len, {}});
    return take_step(buf, len, static_cast<ssize_t>(len), 0);
}

ssize_t ep0_write(int, const void* buf, size_t len) {
    const uint8_t* bytes = static_cast<const uint8_t*>(buf);
    ep0_log.push_back({ep0_transfer::WRITE, len, std::vector<uint8_t>(bytes, bytes + len)});
    return static_cast<ssize_t>(len);
}
