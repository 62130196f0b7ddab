// Runs the two bulk workers on socket pairs that stand in for the endpoint files, with the firmware
// image in a temporary file. The bulk OUT stand-in is a SOCK_SEQPACKET pair, which keeps packet
// boundaries and delivers a zero-length message as a read of 0 bytes, as the endpoint file does with a
// zero-length packet. The bulk IN stand-in is a stream pair. Included by one test file per binary.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board_paths.h"
#include "capture_output.h"
#include "eventually.h"
#include "image_slot.h"
#include "scoped_board_paths.h"
#include "temp_file.h"
#include "transfer_channel.h"
#include "workers.h"

// The gadgetfs requests the workers send, recorded here on their way to the kernel (a socket refuses
// them), and their zero-length writes.
struct endpoint_request {
    int fd;
    unsigned long request;
};
inline std::mutex endpoint_requests_lock;
inline std::vector<endpoint_request> endpoint_requests;

// While not 0, the size the stand-in block device (block_device_inode, below) answers BLKGETSIZE64 with.
inline std::atomic<uint64_t> block_device_size{0};
inline bool is_stand_in_block_device(int fd);

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    {
        std::lock_guard guard(endpoint_requests_lock);
        endpoint_requests.push_back({fd, request});
    }
    if (request == BLKGETSIZE64 && block_device_size.load() != 0 && is_stand_in_block_device(fd)) {
        *static_cast<uint64_t*>(argument) = block_device_size.load();
        return 0;
    }
    return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}

// A zero-length write as endpoint_requests records it: the zero-length packet that ends a stream.
inline constexpr unsigned long ZERO_LENGTH_PACKET = 0;

// While above 0, each write of data to a regular file (the image) first waits this long, as on a slow
// card.
inline std::atomic<useconds_t> storage_write_delay_us{0};

// While not 0, the file of this inode is a block device to fstat, as the board's card is (a test sets
// it to the image's): the upload worker then writes whole pages of it with O_DIRECT. Each write of
// data to that file is recorded with its size and whether its descriptor had O_DIRECT at the time.
inline std::atomic<ino_t> block_device_inode{0};
struct block_device_write {
    size_t count;
    bool direct;
    bool operator==(const block_device_write&) const = default;
};
inline void PrintTo(const block_device_write& write, std::ostream* out) {
    *out << "{" << write.count << (write.direct ? ", direct}" : ", cached}");
}
inline std::mutex block_device_writes_lock;
inline std::vector<block_device_write> block_device_writes;

extern "C" int fstat(int fd, struct stat* status) noexcept {
    int result = fstatat(fd, "", status, AT_EMPTY_PATH);
    if (result == 0 && block_device_inode.load() != 0 && status->st_ino == block_device_inode.load())
        status->st_mode = (status->st_mode & ~S_IFMT) | S_IFBLK;
    return result;
}

inline bool is_stand_in_block_device(int fd) {
    struct stat status = {};
    return fstat(fd, &status) == 0 && S_ISBLK(status.st_mode);
}

inline void record_block_device_write(int fd, size_t count) {
    if (count == 0 || !is_stand_in_block_device(fd)) return;
    std::lock_guard guard(block_device_writes_lock);
    block_device_writes.push_back({count, (fcntl(fd, F_GETFL) & O_DIRECT) != 0});
}

// A sparse upload's writes, recorded the same way. (With a 64-bit off_t on a 32-bit system the C
// library names the call pwrite64, and so does this definition.)
extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    record_block_device_write(fd, count);
    static auto* real_pwrite = reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(
        dlsym(RTLD_NEXT, sizeof(off_t) > sizeof(long) ? "pwrite64" : "pwrite"));
    return real_pwrite(fd, buffer, count, offset);
}

// While the image's inode is held_image_inode, its storage takes this many more writes of data and holds
// the next ones until the test sets held_image_inode back to 0: a card that stops answering at a known
// write, for a test that must see the worker wait on it whatever the machine's load.
inline std::atomic<ino_t> held_image_inode{0};
inline std::atomic<long> image_writes_before_hold{0};

inline void wait_while_image_held(int fd) {
    struct stat status = {};
    if (held_image_inode.load() == 0 || fstat(fd, &status) != 0 || status.st_ino != held_image_inode.load())
        return;
    for (long left = image_writes_before_hold.load(); held_image_inode.load() != 0;) {
        if (left > 0 && image_writes_before_hold.compare_exchange_weak(left, left - 1)) return;
        if (left <= 0) usleep(1000), left = image_writes_before_hold.load();
    }
}

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
    if (count == 0) {
        std::lock_guard guard(endpoint_requests_lock);
        endpoint_requests.push_back({fd, ZERO_LENGTH_PACKET});
    }
    record_block_device_write(fd, count);
    struct stat status = {};
    if (count > 0 && storage_write_delay_us.load() > 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        usleep(storage_write_delay_us.load());
    if (count > 0) wait_while_image_held(fd);
    return syscall(SYS_write, fd, buffer, count);
}

// The size of the file behind each fsync the workers make, in order, recorded the same way.
inline std::mutex fsync_sizes_lock;
inline std::vector<off_t> fsync_sizes;
// While 0 or more, the number of fsyncs that still succeed: the ones after fail with EIO, as on a
// card that has lost data it had taken.
inline std::atomic<int> fsyncs_before_failure{-1};

extern "C" int fsync(int fd) {
    struct stat status = {};
    fstat(fd, &status);
    {
        std::lock_guard guard(fsync_sizes_lock);
        fsync_sizes.push_back(status.st_size);
    }
    int left = fsyncs_before_failure.load();
    while (left > 0 && !fsyncs_before_failure.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

// While set, select reports every descriptor ready at once, as it does on gadgetfs's endpoint files:
// the upload worker's read then blocks until the host sends.
inline std::atomic<bool> select_always_ready{false};
inline std::atomic<int> selects_made_ready{0};

extern "C" int select(int nfds, fd_set* read_set, fd_set* write_set, fd_set* except_set, timeval* timeout) {
    if (select_always_ready.load()) {
        selects_made_ready++;
        return 1;
    }
    // The C library's own select: not every architecture has a select system call of that name.
    static auto* real_select =
        reinterpret_cast<int (*)(int, fd_set*, fd_set*, fd_set*, timeval*)>(dlsym(RTLD_NEXT, "select"));
    return real_select(nfds, read_set, write_set, except_set, timeout);
}

// A test that needs O_DIRECT on `path` skips where the file system refuses it, except under CI (CI
// set), where a skip would hide the faults it guards: it fails there instead.
inline bool takes_direct_io(const std::string& path) {
    int probe = open(path.c_str(), O_WRONLY | O_DIRECT);
    if (probe < 0) return false;
    close(probe);
    return true;
}
#define SKIP_UNLESS_DIRECT_IO(path)                                                                          \
    do {                                                                                                     \
        if (takes_direct_io(path)) break;                                                                    \
        if (getenv("CI") != nullptr) FAIL() << "the file system of " << (path) << " takes no O_DIRECT";      \
        GTEST_SKIP() << "the file system of " << (path) << " takes no O_DIRECT";                             \
    } while (false)

// The worker has ended the run of the last start and waits for the next.
inline bool worker_parked(image_slot& slot) {
    std::lock_guard guard(slot.lock);
    return slot.phase == WORKER_PARKED && slot.taken == slot.starts;
}

// The worker runs: it has taken the last start.
inline bool worker_running(image_slot& slot) {
    std::lock_guard guard(slot.lock);
    return slot.phase != WORKER_PARKED && slot.taken == slot.starts;
}

// The download worker has seen the last download opened (or the open that failed) and rests with
// nothing to do: for want of a download, or until the pause ends. Whatever it was to do with that
// download, it would have done before.
inline bool download_worker_rests() {
    std::lock_guard guard(download_slot.lock);
    return download_slot.rested_after == download_slot.opened;
}

inline size_t count_lines(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(line + "\n", at)) != std::string::npos; at += line.size())
        n += at == 0 || text[at - 1] == '\n';
    return n;
}

// The image sizes around the packet, chunk and buffer boundaries that uploads and downloads must
// carry byte-identical.
inline constexpr size_t boundary_sizes[] = {0,      1,      511,     512,     513,     511999,
                                            512000, 512001, 1048575, 1048576, 1048577, 5 * 1048576 + 17};

class WorkerTest : public ::testing::Test {
  protected:
    scoped_board_paths saved_paths;
    std::string image;
    int host_out = -1; // the host's side of bulk OUT: packets sent here reach the upload worker
    int host_in = -1;  // the host's side of bulk IN: the download worker's data arrives here
    int worker_in = -1, worker_out = -1;
    std::unique_ptr<output_capture> capture;
    captured_output log;

    void SetUp() override {
        write_retry_pause_us = 1000;
        image = temp_file_with();
        board_paths.firmware = image.c_str();
        int out[2], in[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, out), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, in), 0);
        worker_out = out[0];
        host_out = out[1];
        worker_in = in[0];
        host_in = in[1];
        {
            std::lock_guard guard(endpoint_requests_lock);
            endpoint_requests.clear();
        }
        {
            std::lock_guard guard(fsync_sizes_lock);
            fsync_sizes.clear();
        }
        {
            std::lock_guard guard(block_device_writes_lock);
            block_device_writes.clear();
        }
        capture = std::make_unique<output_capture>();
        start_workers(worker_in, worker_out);
        ASSERT_TRUE(eventually([] { return worker_running(upload_slot) && worker_running(download_slot); }));
    }

    // Stops the workers and keeps what they logged in `log`.
    void stop() {
        stop_workers();
        if (capture) log = capture->finish();
        capture.reset();
    }

    void TearDown() override {
        stop();
        end_workers();
        select_always_ready.store(false);
        storage_write_delay_us.store(0);
        held_image_inode.store(0);
        fsyncs_before_failure.store(-1);
        block_device_inode.store(0);
        block_device_size.store(0);
        if (HasFailure()) {
            // gtest's own reports went to the captured output too.
            size_t at = log.out.find("Failure");
            if (at != std::string::npos) printf("%s\n", log.out.substr(at, 2000).c_str());
        }
        for (std::atomic<int>* published : {&fdFirmware, &fdRFirmware}) {
            if (published->load() > 0) close(published->load());
            published->store(0);
        }
        close(host_out);
        close(host_in);
        unlink(image.c_str());
        write_retry_pause_us = 200000;
    }

    void send_packet(const uint8_t* data, size_t size) {
        ASSERT_EQ(send(host_out, data, size, 0), ssize_t(size));
    }

    // Opens an upload whose image was reopened read-only behind the worker's back, so every write to
    // it fails.
    void open_unwritable_upload() {
        open_upload();
        int fd = fdFirmware.load();
        ASSERT_GT(fd, 0);
        int read_only = open(image.c_str(), O_RDONLY);
        ASSERT_EQ(dup2(read_only, fd), fd);
        close(read_only);
    }

    // From now on the image's storage takes `writes` more writes of data and holds the next ones until
    // release_image_writes.
    void hold_image_writes_after(long writes) {
        struct stat status = {};
        ASSERT_EQ(stat(image.c_str(), &status), 0);
        image_writes_before_hold.store(writes);
        held_image_inode.store(status.st_ino);
    }
    void release_image_writes() { held_image_inode.store(0); }

    // Lets the host side queue packets of a whole upload chunk.
    void allow_chunk_packets() {
        int send_buffer = 4 * 1048576;
        ASSERT_EQ(setsockopt(host_out, SOL_SOCKET, SO_SNDBUFFORCE, &send_buffer, sizeof send_buffer), 0);
    }

    // Sends `bytes` in packets of at most `packet` bytes, then a zero-length packet.
    void send_image(const std::vector<uint8_t>& bytes, size_t packet = 65536) {
        for (size_t at = 0; at < bytes.size(); at += packet)
            send_packet(bytes.data() + at, std::min(packet, bytes.size() - at));
        send_packet(nullptr, 0);
    }

    // True once the upload worker has read every packet sent so far.
    bool drained() const {
        int queued = 0;
        ioctl(host_out, SIOCOUTQ, &queued);
        return queued == 0;
    }

    // Reads exactly `size` bytes of bulk IN data.
    std::vector<uint8_t> receive(size_t size) {
        std::vector<uint8_t> bytes(size);
        size_t got = 0;
        while (got < size) {
            pollfd p = {host_in, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1) break;
            ssize_t n = read(host_in, bytes.data() + got, size - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        bytes.resize(got);
        return bytes;
    }

    // Bulk IN data that is waiting, without waiting for more.
    size_t pending_in() const {
        int queued = 0;
        ioctl(host_in, FIONREAD, &queued);
        return static_cast<size_t>(queued);
    }

    std::vector<unsigned long> requests_on(int fd) {
        std::lock_guard guard(endpoint_requests_lock);
        std::vector<unsigned long> result;
        for (const endpoint_request& r : endpoint_requests)
            if (r.fd == fd) result.push_back(r.request);
        return result;
    }
};
