// The paced disk server as a client meets it over its Unix socket: the handshake and its options,
// data written and read back across connections, requests refused without losing the stream, and the
// ways a connection ends. The pace is printed, not asserted.
#include "nbd_wire.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// A whole number of 512-byte sectors, as the server demands of its size argument. The same value
// is checked against the size the export reports.
constexpr uint64_t DISK_BYTES = 4 << 20;
// Rates stay text because they go straight into the server's argument list. They count 10^6 bytes
// per second, so 1 MiB takes about 10.5 ms to write at 100 and 5.2 ms to read at 200.
constexpr const char* WRITE_MBPS = "100";
constexpr const char* READ_MBPS = "200";

struct option_reply {
    uint32_t option = 0;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

// Bytes that show a shifted or misplaced block. The i * 13 term repeats after 256 bytes, so i /
// 4096 adds one per 4096-byte block: with seed 5, byte 0 is 5, byte 1 is 18 and byte 4096 is 6.
// Within 1 MiB no two such blocks are alike.
std::vector<uint8_t> pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + seed + i / 4096);
    return bytes;
}

// GO and INFO data: the name, then no information requests.
std::vector<uint8_t> export_request(const std::string& name) {
    // Six fixed bytes surround the name: a 4-byte length before it and a 2-byte request count
    // after it. "other" gives 11 bytes, the empty name 6.
    std::vector<uint8_t> data(6 + name.size());
    nbd_put32(data.data(), static_cast<uint32_t>(name.size()));
    std::copy(name.begin(), name.end(), data.begin() + 4);
    nbd_put16(data.data() + 4 + name.size(), 0);
    return data;
}

// Gives each test a server process, directory and socket of its own, so a test starts with a
// zeroed disk. The protocol helpers are static and take the descriptor, which lets lambdas without
// captures call them.
class PacedDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char directory[] = "/tmp/pelko-paced-disk-XXXXXX";
        ASSERT_NE(mkdtemp(directory), nullptr);
        directory_ = directory;
        socket_path_ = directory_ + "/disk.sock";
        const std::string bytes = std::to_string(DISK_BYTES);
        server_ = fork();
        ASSERT_GE(server_, 0);
        // In the child, execl returns only on failure. _exit then keeps the copied test process
        // from running further tests or exit handlers, and TearDown reports status 127.
        if (server_ == 0) {
            execl(PELKO_PACED_DISK_BINARY, PELKO_PACED_DISK_BINARY, socket_path_.c_str(), bytes.c_str(),
                  WRITE_MBPS, READ_MBPS, static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    void TearDown() override {
        // Tests leave their descriptors open, even when an assertion cuts them short; they are
        // closed here.
        for (int fd : open_)
            close(fd);
        // With server_ still -1, kill would signal every process this user may signal, so a failed
        // fork must not get past this check.
        if (server_ > 0) {
            kill(server_, SIGTERM);
            int status = 0;
            // The server's SIGTERM handler unlinks the socket and exits with 0. Waiting first
            // makes sure it has run before the status and the path are checked; rmdir also needs
            // the directory empty.
            waitpid(server_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "server status " << status;
            EXPECT_NE(access(socket_path_.c_str(), F_OK), 0) << "socket left behind";
        }
        rmdir(directory_.c_str());
    }

    // A connection, retried while the server is still starting.
    int connect_disk() {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path_.c_str());
        // 500 attempts 10 ms apart give the server about five seconds to start listening. Each
        // attempt takes a new socket and closes it if the connect fails.
        for (int attempt = 0; attempt < 500; ++attempt) {
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                const timeval timeout = {5, 0}; // a silent server fails the test instead of hanging it
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
                open_.push_back(fd);
                return fd;
            }
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "no server on " << socket_path_;
        return -1;
    }

    // Connects and answers the greeting with `client_flags`.
    int greet(uint32_t client_flags = NBD_FLAG_C_FIXED_NEWSTYLE | NBD_FLAG_C_NO_ZEROES) {
        // The server speaks first: 8 bytes of magic, 8 of option magic and 2 of flags, 18 in
        // total. It serves one connection at a time, so while an earlier one is still being served
        // the connect can succeed but this read waits, up to the receive timeout.
        const int fd = connect_disk();
        uint8_t greeting[18];
        EXPECT_TRUE(nbd_read_all(fd, greeting, sizeof greeting));
        EXPECT_EQ(nbd_get64(greeting), NBD_INIT_MAGIC);
        EXPECT_EQ(nbd_get64(greeting + 8), NBD_OPTS_MAGIC);
        EXPECT_EQ(nbd_get16(greeting + 16), NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES);
        uint8_t flags[4];
        nbd_put32(flags, client_flags);
        EXPECT_TRUE(nbd_write_all(fd, flags, sizeof flags));
        return fd;
    }

    // Header and data in one write, so a server that ends the connection on seeing the header cannot
    // make the data's write fail.
    static void send_option(int fd, uint32_t option, const std::vector<uint8_t>& data,
                            uint64_t magic = NBD_OPTS_MAGIC) {
        // Header layout: magic at 0, option at 8, data length at 12. Tests pass another magic to
        // break the framing on purpose.
        std::vector<uint8_t> message(NBD_OPTION_HEADER_BYTES);
        nbd_put64(message.data(), magic);
        nbd_put32(message.data() + 8, option);
        nbd_put32(message.data() + 12, static_cast<uint32_t>(data.size()));
        message.insert(message.end(), data.begin(), data.end());
        // A failed ASSERT leaves this helper only; the calling test carries on.
        ASSERT_TRUE(nbd_write_all(fd, message.data(), message.size()));
    }

    // Takes exactly one reply off the stream, so an option answered with two needs two calls. On
    // failure the type stays 0, which matches none of the reply types the tests expect.
    static option_reply read_option_reply(int fd) {
        option_reply reply;
        uint8_t header[NBD_OPTION_REPLY_HEADER_BYTES];
        if (!nbd_read_all(fd, header, sizeof header)) {
            ADD_FAILURE() << "no option reply";
            return reply;
        }
        EXPECT_EQ(nbd_get64(header), NBD_REPLY_MAGIC);
        reply.option = nbd_get32(header + 8);
        reply.type = nbd_get32(header + 12);
        reply.data.resize(nbd_get32(header + 16));
        EXPECT_TRUE(reply.data.empty() || nbd_read_all(fd, reply.data.data(), reply.data.size()));
        return reply;
    }

    // Completes GO on a greeted connection and checks the export it describes.
    static void go(int fd) {
        send_option(fd, NBD_OPT_GO, export_request(""));
        const option_reply info = read_option_reply(fd);
        ASSERT_EQ(info.type, NBD_REP_INFO);
        // The fields below are read at fixed positions, 2 bytes of info type, 8 of size and 2 of
        // flags, so the size must be settled first.
        ASSERT_EQ(info.data.size(), 12u);
        EXPECT_EQ(nbd_get16(info.data.data()), NBD_INFO_EXPORT);
        EXPECT_EQ(nbd_get64(info.data.data() + 2), DISK_BYTES);
        EXPECT_EQ(nbd_get16(info.data.data() + 10), NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH);
        // The ACK has to be consumed here, or it would be taken for the start of the first
        // request's reply.
        EXPECT_EQ(read_option_reply(fd).type, NBD_REP_ACK);
    }

    static uint64_t send_request(int fd, uint16_t type, uint64_t offset, uint32_t length) {
        // The counter is shared by the connections of this process, so each request carries a new
        // cookie and a late reply to an earlier one is noticed.
        static uint64_t cookie = 0x1122334455667788;
        ++cookie;
        uint8_t header[NBD_REQUEST_BYTES];
        nbd_put32(header, NBD_REQUEST_MAGIC);
        nbd_put16(header + 4, 0);
        nbd_put16(header + 6, type);
        nbd_put64(header + 8, cookie);
        nbd_put64(header + 16, offset);
        nbd_put32(header + 24, length);
        EXPECT_TRUE(nbd_write_all(fd, header, sizeof header));
        return cookie;
    }

    // One request and its simple reply; a WRITE's payload comes from `data`, a READ's data lands there.
    // Returns the reply's error.
    static uint32_t request(int fd, uint16_t type, uint64_t offset, uint32_t length,
                            std::vector<uint8_t>* data = nullptr) {
        const uint64_t cookie = send_request(fd, type, offset, length);
        // The payload follows the header at once, without waiting to learn whether the write is
        // accepted. `data` must hold at least `length` bytes for a WRITE and be non-null for a
        // READ; other types may leave it out.
        if (type == NBD_CMD_WRITE) {
            EXPECT_TRUE(nbd_write_all(fd, data->data(), length));
        }
        uint8_t reply[NBD_SIMPLE_REPLY_BYTES];
        if (!nbd_read_all(fd, reply, sizeof reply)) {
            ADD_FAILURE() << "no reply to request type " << type;
            // No error the tests expect has this value, so the caller's comparison fails as well.
            return UINT32_MAX;
        }
        EXPECT_EQ(nbd_get32(reply), NBD_SIMPLE_REPLY_MAGIC);
        EXPECT_EQ(nbd_get64(reply + 8), cookie);
        const uint32_t error = nbd_get32(reply + 4);
        // Data follows only a successful READ. Waiting for it after an error would swallow the
        // next reply or run into the timeout.
        if (type == NBD_CMD_READ && error == 0) {
            data->resize(length);
            EXPECT_TRUE(nbd_read_all(fd, data->data(), length));
        }
        return error;
    }

    // The server's end of the stream; a reset when it left bytes of ours unread.
    static bool closed_by_server(int fd) {
        uint8_t byte;
        // Replies must be read before this is called: a byte still queued makes n 1 and the answer
        // false. A timeout also gives false, since its errno is not ECONNRESET.
        const ssize_t n = read(fd, &byte, 1);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    pid_t server_ = -1;
    std::string directory_;
    std::string socket_path_;
    std::vector<int> open_;
};

TEST_F(PacedDisk, KeepsWrittenDataAcrossConnections) {
    const uint64_t offset = 1000 * 512;
    std::vector<uint8_t> written = pattern(1 << 20, 5);
    int fd = greet();
    go(fd);
    // The server holds each reply for at least length / rate after the request arrives, so the
    // result comes out at or below the set rate, lowered further by transfer time.
    const auto mbps_since = [&](std::chrono::steady_clock::time_point start) {
        return written.size() /
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 1e6;
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(request(fd, NBD_CMD_WRITE, offset, static_cast<uint32_t>(written.size()), &written), 0u);
    // The server does not pace a flush, so it adds only a round trip to the measured write time.
    EXPECT_EQ(request(fd, NBD_CMD_FLUSH, 0, 0), 0u);
    const double write_mbps = mbps_since(start);
    std::vector<uint8_t> read_back;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(request(fd, NBD_CMD_READ, offset, static_cast<uint32_t>(written.size()), &read_back), 0u);
    const double read_mbps = mbps_since(start);
    EXPECT_EQ(read_back, written);
    std::printf("1 MiB written at %.1f MB/s (set %s), read at %.1f MB/s (set %s)\n", write_mbps, WRITE_MBPS,
                read_mbps, READ_MBPS);
    // DISC gets no reply, so it goes through send_request; request() would report a missing one.
    send_request(fd, NBD_CMD_DISC, 0, 0);
    EXPECT_TRUE(closed_by_server(fd));

    // Older clients choose the export by name and get its size, flags and the padding of zeroes.
    fd = greet(NBD_FLAG_C_FIXED_NEWSTYLE);
    // Success here has no option reply header: size, flags and padding arrive bare, 10 + 124 = 134
    // bytes since this client did not set the no-zeroes flag, and requests may follow directly.
    send_option(fd, NBD_OPT_EXPORT_NAME, {});
    uint8_t exported[10 + NBD_EXPORT_NAME_ZEROES];
    ASSERT_TRUE(nbd_read_all(fd, exported, sizeof exported));
    EXPECT_EQ(nbd_get64(exported), DISK_BYTES);
    EXPECT_EQ(nbd_get16(exported + 8), NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH);
    EXPECT_EQ(std::vector<uint8_t>(exported + 10, exported + sizeof exported),
              std::vector<uint8_t>(NBD_EXPORT_NAME_ZEROES, 0));
    EXPECT_EQ(
        request(fd, NBD_CMD_READ, offset - 512, static_cast<uint32_t>(written.size()) + 1024, &read_back),
        0u);
    // The read starts 512 bytes before the written range and ends 512 after it. Those borders were
    // never written, so they must still be zero.
    std::vector<uint8_t> expected(512, 0);
    expected.insert(expected.end(), written.begin(), written.end());
    expected.resize(expected.size() + 512, 0);
    EXPECT_EQ(read_back, expected);
}

TEST_F(PacedDisk, RefusesRequestsOutsideTheDiskAndKeepsTheStream) {
    // At DISK_BYTES - 512 only 512 bytes remain, so 1024 is refused. UINT64_MAX - 100 + 512 would
    // wrap to 411 and look valid if the end were computed by adding. The 100000-byte payload
    // exceeds the server's 65536-byte scratch buffer, so it is dropped in two pieces, 65536 and
    // 34464.
    const struct {
        const char* what;
        uint16_t type;
        uint64_t offset;
        uint32_t length;
        uint32_t error;
    } cases[] = {
        {"read past the end", NBD_CMD_READ, DISK_BYTES - 512, 1024, NBD_EINVAL},
        {"read whose end overflows", NBD_CMD_READ, UINT64_MAX - 100, 512, NBD_EINVAL},
        {"write past the end (payload dropped)", NBD_CMD_WRITE, DISK_BYTES - 512, 100000, NBD_ENOSPC},
        {"write far past the end", NBD_CMD_WRITE, DISK_BYTES * 2, 512, NBD_ENOSPC},
        {"command not offered", NBD_CMD_TRIM, 0, 512, NBD_EINVAL},
    };
    const int fd = greet();
    go(fd);
    std::vector<uint8_t> first = pattern(512, 9);
    ASSERT_EQ(request(fd, NBD_CMD_WRITE, 0, 512, &first), 0u);
    for (const auto& c : cases) {
        std::vector<uint8_t> data = pattern(c.length, 77);
        EXPECT_EQ(request(fd, c.type, c.offset, c.length, &data), c.error) << c.what;
        std::vector<uint8_t> read_back;
        // This read works only if the stream is still in step; leftover payload would be parsed as
        // a request header. Its data also shows that the refused command left the first sector
        // alone.
        EXPECT_EQ(request(fd, NBD_CMD_READ, 0, 512, &read_back), 0u) << "after " << c.what;
        EXPECT_EQ(read_back, first) << "after " << c.what;
    }
}

TEST_F(PacedDisk, AnswersOptionsUntilGo) {
    // One byte short of the 6 fixed ones. In the last case below, the length field 0, 0, 1, 0
    // means 256 while no name bytes are present.
    std::vector<uint8_t> truncated = export_request("");
    truncated.pop_back();
    const struct {
        const char* what;
        uint32_t option;
        std::vector<uint8_t> data;
        std::vector<uint32_t> replies;
    } cases[] = {
        {"structured replies", NBD_OPT_STRUCTURED_REPLY, {}, {NBD_REP_ERR_UNSUP}},
        {"unknown option", 0x4242, {1, 2, 3}, {NBD_REP_ERR_UNSUP}},
        {"export list", NBD_OPT_LIST, {}, {NBD_REP_SERVER, NBD_REP_ACK}},
        {"export list with data", NBD_OPT_LIST, {0}, {NBD_REP_ERR_INVALID}},
        {"info on the export", NBD_OPT_INFO, export_request(""), {NBD_REP_INFO, NBD_REP_ACK}},
        {"go to another export", NBD_OPT_GO, export_request("other"), {NBD_REP_ERR_UNKNOWN}},
        {"go with a cut request", NBD_OPT_GO, truncated, {NBD_REP_ERR_INVALID}},
        {"go with a name longer than its data", NBD_OPT_GO, {0, 0, 1, 0, 0, 0}, {NBD_REP_ERR_INVALID}},
    };
    // The cases share one connection, so each also shows that the answer before it left the
    // handshake open. A successful GO ends the option phase and therefore comes last.
    const int fd = greet();
    for (const auto& c : cases) {
        send_option(fd, c.option, c.data);
        for (uint32_t type : c.replies) {
            // Replies are expected in the listed order; a surplus one would surface as a mismatch
            // in the next case.
            const option_reply reply = read_option_reply(fd);
            EXPECT_EQ(reply.option, c.option) << c.what;
            EXPECT_EQ(reply.type, type) << c.what;
        }
    }
    go(fd);
    std::vector<uint8_t> data;
    EXPECT_EQ(request(fd, NBD_CMD_READ, 0, 4096, &data), 0u);
    EXPECT_EQ(data, std::vector<uint8_t>(4096, 0));
}

TEST_F(PacedDisk, EndsAConnectionThatCannotGoOnAndServesTheNext) {
    const struct {
        const char* what;
        void (*act)(int fd);
    } cases[] = {
        {"request without its magic",
         [](int fd) {
             go(fd);
             // A full-length request, because the server reads all 28 bytes before it looks at the
             // magic; a shorter one would leave it waiting.
             uint8_t junk[NBD_REQUEST_BYTES] = {1, 2, 3};
             ASSERT_TRUE(nbd_write_all(fd, junk, sizeof junk));
         }},
        {"option without its magic", [](int fd) { send_option(fd, NBD_OPT_GO, export_request(""), 0x1234); }},
        {"abort",
         [](int fd) {
             send_option(fd, NBD_OPT_ABORT, {});
             // Reading the ACK empties the stream, so that closed_by_server meets its end rather
             // than this reply.
             EXPECT_EQ(read_option_reply(fd).type, NBD_REP_ACK);
         }},
        {"export name that is not the export's", [](int fd) { send_option(fd, NBD_OPT_EXPORT_NAME, {'x'}); }},
        {"option longer than any the server takes",
         [](int fd) { send_option(fd, NBD_OPT_INFO, std::vector<uint8_t>(8192)); }},
    };
    // Each greeting after the first also proves that the server went back to accepting
    // connections. The 8192-byte option exceeds its 4096 limit and is refused unread, which is
    // where a reset can appear.
    for (const auto& c : cases) {
        const int fd = greet();
        c.act(fd);
        EXPECT_TRUE(closed_by_server(fd)) << c.what;
    }
    // Unknown client flags end the handshake.
    EXPECT_TRUE(closed_by_server(greet(NBD_FLAG_C_FIXED_NEWSTYLE | 0x100)));
    // A complete session after the failures: handshake, GO and a read must still work.
    const int fd = greet();
    go(fd);
    std::vector<uint8_t> data;
    EXPECT_EQ(request(fd, NBD_CMD_READ, 0, 512, &data), 0u);
}

} // namespace
