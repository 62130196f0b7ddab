#include "fake_ep0.h"

#include <cerrno>
#include <cstring>

#include "ep0_io.h"

std::vector<ep0_transfer> ep0_log;
std::vector<std::vector<uint8_t>> ep0_script;
static size_t script_pos;

void reset_fake_ep0() {
    ep0_log.clear();
    ep0_script.clear();
    script_pos = 0;
}

ssize_t ep0_read(int, void* buf, size_t len) {
    ep0_log.push_back({ep0_transfer::READ, len, {}});
    if (len == 0) return 0;
    if (script_pos >= ep0_script.size()) {
        errno = EIO;
        return -1;
    }
    const std::vector<uint8_t>& chunk = ep0_script[script_pos++];
    size_t n = chunk.size() < len ? chunk.size() : len;
    if (n) memcpy(buf, chunk.data(), n);
    return static_cast<ssize_t>(n);
}

ssize_t ep0_write(int, const void* buf, size_t len) {
    const uint8_t* bytes = static_cast<const uint8_t*>(buf);
    ep0_log.push_back({ep0_transfer::WRITE, len, std::vector<uint8_t>(bytes, bytes + len)});
    return static_cast<ssize_t>(len);
}
