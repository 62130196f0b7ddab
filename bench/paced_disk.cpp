// A disk for the benchmarks that serves at a steady rate, as a board's flash does: a fixed-size disk
// in memory, offered over the network block device protocol on a Unix socket, which QEMU attaches to
// the emulated board as a virtio disk. Each READ and WRITE is answered once the disk's clock has spent
// length / rate on it (a write rate and a read rate, as flash has); the clock takes up a request when
// it arrives or when the one before is done, whichever is later, so idle time earns no burst credit.
// One connection at a time; the contents outlive connections. Ends on SIGTERM or SIGINT.
//   pelko_paced_disk SOCKET BYTES WRITE_MBPS READ_MBPS
#include "nbd_wire.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint32_t MAX_OPTION_BYTES = 4096;
constexpr uint16_t EXPORT_FLAGS = NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH;

struct disk_t {
    uint8_t* bytes = nullptr;
    uint64_t size = 0;
    double write_bytes_per_second = 0;
    double read_bytes_per_second = 0;
    clock_type::time_point free_at; // when the disk has served every request taken so far
};

// What one connection moved, and the time the disk's clock spent on it.
struct traffic_t {
    uint64_t read_bytes = 0;
    uint64_t written_bytes = 0;
    uint64_t flushes = 0;
    double busy_seconds = 0;
};

const char* socket_path = nullptr;

void on_stop(int) {
    unlink(socket_path);
    _exit(0);
}

// Holds the reply to a request of `length` bytes that arrived at `arrival` until the disk is done.
void pace(disk_t& disk, clock_type::time_point arrival, uint64_t length, double bytes_per_second,
          traffic_t& traffic) {
    const auto start = std::max(arrival, disk.free_at);
    const std::chrono::duration<double> busy(static_cast<double>(length) / bytes_per_second);
    disk.free_at = start + std::chrono::duration_cast<clock_type::duration>(busy);
    traffic.busy_seconds += busy.count();
    std::this_thread::sleep_until(disk.free_at);
}

bool send_option_reply(int fd, uint32_t option, uint32_t type, const uint8_t* data = nullptr,
                       uint32_t length = 0) {
    uint8_t header[NBD_OPTION_REPLY_HEADER_BYTES];
    nbd_put64(header, NBD_REPLY_MAGIC);
    nbd_put32(header + 8, option);
    nbd_put32(header + 12, type);
    nbd_put32(header + 16, length);
    return nbd_write_all(fd, header, sizeof header) && (length == 0 || nbd_write_all(fd, data, length));
}

// INFO and GO carry a name length, the name, a count of information requests and the requests. The
// one export has the empty name (what a client asks for when it is given none); it is described by
// its size and flags whatever the client requested. Returns 0 or the error reply.
uint32_t check_export_request(const std::vector<uint8_t>& data) {
    if (data.size() < 6) return NBD_REP_ERR_INVALID;
    const uint32_t name_length = nbd_get32(data.data());
    if (name_length > data.size() - 6) return NBD_REP_ERR_INVALID;
    const uint16_t requests = nbd_get16(data.data() + 4 + name_length);
    if (data.size() != 6 + name_length + 2u * requests) return NBD_REP_ERR_INVALID;
    return name_length == 0 ? 0 : NBD_REP_ERR_UNKNOWN;
}

enum class option_outcome { next_option, transmission, close };

option_outcome answer_option(int fd, const disk_t& disk, uint32_t option, const std::vector<uint8_t>& data,
                             bool zeroes) {
    const auto sent = [](bool ok) { return ok ? option_outcome::next_option : option_outcome::close; };
    switch (option) {
    case NBD_OPT_EXPORT_NAME: {
        // This option has no error reply: a name that is not the export's ends the connection.
        if (!data.empty()) return option_outcome::close;
        uint8_t reply[10 + NBD_EXPORT_NAME_ZEROES] = {};
        nbd_put64(reply, disk.size);
        nbd_put16(reply + 8, EXPORT_FLAGS);
        return nbd_write_all(fd, reply, zeroes ? sizeof reply : 10) ? option_outcome::transmission
                                                                    : option_outcome::close;
    }
    case NBD_OPT_ABORT:
        send_option_reply(fd, option, NBD_REP_ACK);
        return option_outcome::close;
    case NBD_OPT_LIST: {
        if (!data.empty()) return sent(send_option_reply(fd, option, NBD_REP_ERR_INVALID));
        const uint8_t empty_name[4] = {}; // its length, and no bytes
        return sent(send_option_reply(fd, option, NBD_REP_SERVER, empty_name, sizeof empty_name) &&
                    send_option_reply(fd, option, NBD_REP_ACK));
    }
    case NBD_OPT_INFO:
    case NBD_OPT_GO: {
        if (const uint32_t error = check_export_request(data))
            return sent(send_option_reply(fd, option, error));
        uint8_t info[12];
        nbd_put16(info, NBD_INFO_EXPORT);
        nbd_put64(info + 2, disk.size);
        nbd_put16(info + 10, EXPORT_FLAGS);
        if (!send_option_reply(fd, option, NBD_REP_INFO, info, sizeof info) ||
            !send_option_reply(fd, option, NBD_REP_ACK))
            return option_outcome::close;
        return option == NBD_OPT_GO ? option_outcome::transmission : option_outcome::next_option;
    }
    default: // structured replies, TLS, metadata contexts and whatever comes later
        return sent(send_option_reply(fd, option, NBD_REP_ERR_UNSUP));
    }
}

// The fixed newstyle handshake. True when the client has chosen the export and transmission begins.
bool negotiate(int fd, const disk_t& disk) {
    uint8_t greeting[18];
    nbd_put64(greeting, NBD_INIT_MAGIC);
    nbd_put64(greeting + 8, NBD_OPTS_MAGIC);
    nbd_put16(greeting + 16, NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES);
    uint8_t client_flags[4];
    if (!nbd_write_all(fd, greeting, sizeof greeting) || !nbd_read_all(fd, client_flags, sizeof client_flags))
        return false;
    const uint32_t flags = nbd_get32(client_flags);
    const uint32_t known = NBD_FLAG_C_FIXED_NEWSTYLE | NBD_FLAG_C_NO_ZEROES;
    if ((flags & ~known) != 0 || !(flags & NBD_FLAG_C_FIXED_NEWSTYLE)) return false;
    for (;;) {
        uint8_t header[NBD_OPTION_HEADER_BYTES];
        if (!nbd_read_all(fd, header, sizeof header) || nbd_get64(header) != NBD_OPTS_MAGIC) return false;
        const uint32_t option = nbd_get32(header + 8);
        const uint32_t length = nbd_get32(header + 12);
        if (length > MAX_OPTION_BYTES) return false;
        std::vector<uint8_t> data(length);
        if (!nbd_read_all(fd, data.data(), length)) return false;
        switch (answer_option(fd, disk, option, data, !(flags & NBD_FLAG_C_NO_ZEROES))) {
        case option_outcome::next_option:
            break;
        case option_outcome::transmission:
            return true;
        case option_outcome::close:
            return false;
        }
    }
}

// Reads and drops the payload of a write that is refused.
bool skip_payload(int fd, uint32_t length) {
    uint8_t scratch[65536];
    while (length > 0) {
        const uint32_t piece = std::min<uint32_t>(length, sizeof scratch);
        if (!nbd_read_all(fd, scratch, piece)) return false;
        length -= piece;
    }
    return true;
}

// Serves requests until DISC, a request without the request magic, or the end of the connection.
void transmit(int fd, disk_t& disk, traffic_t& traffic) {
    for (;;) {
        uint8_t request[NBD_REQUEST_BYTES];
        if (!nbd_read_all(fd, request, sizeof request)) return;
        const auto arrival = clock_type::now();
        if (nbd_get32(request) != NBD_REQUEST_MAGIC) return; // the stream cannot be followed any further
        const uint16_t type = nbd_get16(request + 6);
        const uint64_t offset = nbd_get64(request + 16);
        const uint32_t length = nbd_get32(request + 24);
        const bool in_disk = offset <= disk.size && length <= disk.size - offset;
        uint32_t error = 0;
        switch (type) {
        case NBD_CMD_READ:
            if (!in_disk) error = NBD_EINVAL;
            break;
        case NBD_CMD_WRITE:
            if (!in_disk) error = NBD_ENOSPC;
            if (!(in_disk ? nbd_read_all(fd, disk.bytes + offset, length) : skip_payload(fd, length))) return;
            break;
        case NBD_CMD_FLUSH: // memory is the medium: nothing is held back to flush
            traffic.flushes++;
            break;
        case NBD_CMD_DISC:
            return;
        default: // not offered in the export's flags
            error = NBD_EINVAL;
        }
        const bool moves_data = error == 0 && (type == NBD_CMD_READ || type == NBD_CMD_WRITE);
        if (moves_data) {
            pace(disk, arrival, length,
                 type == NBD_CMD_READ ? disk.read_bytes_per_second : disk.write_bytes_per_second, traffic);
            (type == NBD_CMD_READ ? traffic.read_bytes : traffic.written_bytes) += length;
        }
        uint8_t reply[NBD_SIMPLE_REPLY_BYTES];
        nbd_put32(reply, NBD_SIMPLE_REPLY_MAGIC);
        nbd_put32(reply + 4, error);
        std::copy(request + 8, request + 16, reply + 8); // the client's cookie
        if (!nbd_write_all(fd, reply, sizeof reply)) return;
        if (moves_data && type == NBD_CMD_READ && !nbd_write_all(fd, disk.bytes + offset, length)) return;
    }
}

int listen_on(const char* path) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        std::fprintf(stderr, "pelko_paced_disk: socket path too long\n");
        return -1;
    }
    std::strcpy(address.sun_path, path);
    unlink(path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 1) != 0) {
        std::perror("pelko_paced_disk: socket");
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: pelko_paced_disk SOCKET BYTES WRITE_MBPS READ_MBPS\n");
        return 2;
    }
    char* end = nullptr;
    disk_t disk;
    disk.size = std::strtoull(argv[2], &end, 0);
    const bool size_ok = *end == '\0' && disk.size > 0 && disk.size % 512 == 0;
    disk.write_bytes_per_second = std::strtod(argv[3], &end) * 1e6;
    const bool write_ok = *end == '\0' && disk.write_bytes_per_second > 0;
    disk.read_bytes_per_second = std::strtod(argv[4], &end) * 1e6;
    if (!size_ok || !write_ok || *end != '\0' || !(disk.read_bytes_per_second > 0)) {
        std::fprintf(stderr,
                     "pelko_paced_disk: BYTES must be a positive multiple of 512, the rates positive\n");
        return 2;
    }
    // Pages the clients never write stay unallocated and read as zeroes.
    void* memory = mmap(nullptr, disk.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::perror("pelko_paced_disk: mmap");
        return 1;
    }
    disk.bytes = static_cast<uint8_t*>(memory);

    socket_path = argv[1];
    struct sigaction action = {};
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    const int listener = listen_on(socket_path);
    if (listener < 0) return 1;
    std::fprintf(stderr, "pelko_paced_disk: %llu bytes, writes at %.1f MB/s, reads at %.1f MB/s, on %s\n",
                 static_cast<unsigned long long>(disk.size), disk.write_bytes_per_second / 1e6,
                 disk.read_bytes_per_second / 1e6, socket_path);

    for (;;) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::perror("pelko_paced_disk: accept");
            return 1;
        }
        traffic_t traffic;
        if (negotiate(client, disk)) transmit(client, disk, traffic);
        close(client);
        std::fprintf(stderr,
                     "pelko_paced_disk: connection ended: read %llu bytes, wrote %llu, %llu flushes, "
                     "%.3f s busy\n",
                     static_cast<unsigned long long>(traffic.read_bytes),
                     static_cast<unsigned long long>(traffic.written_bytes),
                     static_cast<unsigned long long>(traffic.flushes), traffic.busy_seconds);
    }
}
