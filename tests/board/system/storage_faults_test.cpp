// The daemon over storage that stalls, fails or fills up: the control endpoint keeps answering while
// the upload worker waits on the storage, a failure shows in the upload's log lines and fails the
// host's verification, and the daemon serves the next request. Faults come from the kernel's device
// mapper over the SD card (its control file, no tool needed) and from a small tmpfs.
#include <fcntl.h>
#include <libusb-1.0/libusb.h>
#include <linux/dm-ioctl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>

#include "board_support.h"

namespace {

constexpr size_t MiB = 1048576;
constexpr char DM_CONTROL[] = "/dev/mapper/control";
constexpr char DM_NAME[] = "pelko-storage";

// One device-mapper call on the device DM_NAME, with a single-target table when `target` is given.
// Returns the ioctl's result; `dev` receives the device number.
int dm_call(unsigned long command, uint32_t flags, const char* target = nullptr,
            const std::string& params = "", uint64_t sectors = 0, dev_t* dev = nullptr) {
    int control = open(DM_CONTROL, O_RDWR);
    if (control < 0) return -1;
    alignas(8) uint8_t buffer[4096] = {};
    auto* io = reinterpret_cast<dm_ioctl*>(buffer);
    io->version[0] = DM_VERSION_MAJOR;
    io->data_size = sizeof buffer;
    io->data_start = sizeof(dm_ioctl);
    io->flags = flags;
    strncpy(io->name, DM_NAME, sizeof io->name - 1);
    if (target) {
        io->target_count = 1;
        auto* spec = reinterpret_cast<dm_target_spec*>(buffer + sizeof(dm_ioctl));
        spec->length = sectors;
        strncpy(spec->target_type, target, sizeof spec->target_type - 1);
        strncpy(reinterpret_cast<char*>(spec + 1), params.c_str(), 256);
    }
    int result = ioctl(control, command, io);
    if (dev) *dev = static_cast<dev_t>(io->dev);
    close(control);
    return result;
}

uint64_t card_sectors() {
    int fd = open("/dev/mmcblk0", O_RDONLY);
    uint64_t size = 0;
    if (fd >= 0) ioctl(fd, BLKGETSIZE64, &size);
    if (fd >= 0) close(fd);
    return size / 512;
}

// A mapped device over the whole SD card, /tmp/firmware linked to it; a test swaps its table to make
// it fail and suspends it to make it stall. Removed at the end, whatever happened.
class mapped_card {
  public:
    bool create() {
        sectors_ = card_sectors();
        dev_t dev = 0;
        dm_call(DM_DEV_REMOVE, 0); // left over from a case that crashed
        if (dm_call(DM_DEV_CREATE, 0) != 0) return false;
        created_ = true;
        if (!load("linear", "/dev/mmcblk0 0") || dm_call(DM_DEV_SUSPEND, 0, nullptr, "", 0, &dev) != 0)
            return false;
        path_ = "/dev/dm-" + std::to_string(minor(dev));
        return shell("rm -f /tmp/firmware && ln -s " + path_ + " /tmp/firmware") == 0;
    }
    // Swaps the table for one that fails every read and write.
    bool fail() { return load("error", "") && dm_call(DM_DEV_SUSPEND, 0) == 0; }
    // Every write takes `write_ms` longer from now on, every flush `flush_ms` (the delay target): a slow
    // card.
    bool slow_writes(unsigned write_ms, unsigned flush_ms) {
        std::string write = "/dev/mmcblk0 0 " + std::to_string(write_ms);
        std::string flush = "/dev/mmcblk0 0 " + std::to_string(flush_ms);
        return load("delay", "/dev/mmcblk0 0 0 " + write + " " + flush) && dm_call(DM_DEV_SUSPEND, 0) == 0;
    }
    // Swaps the table for one whose writes reach the card with their first byte zeroed, and succeed.
    bool corrupt_writes() {
        return load("flakey", "/dev/mmcblk0 0 0 3600 5 corrupt_bio_byte 1 w 0 0") &&
               dm_call(DM_DEV_SUSPEND, 0) == 0;
    }
    // From now on every I/O waits until resume().
    bool stall() { return dm_call(DM_DEV_SUSPEND, DM_SUSPEND_FLAG | DM_SKIP_LOCKFS_FLAG) == 0; }
    bool resume() { return dm_call(DM_DEV_SUSPEND, 0) == 0; }
    const std::string& path() const { return path_; }
    ~mapped_card() {
        if (!created_) return;
        resume();
        // The daemon may still hold the device for a moment after its upload ended.
        for (int attempt = 0; attempt < 50 && dm_call(DM_DEV_REMOVE, 0) != 0; ++attempt)
            usleep(100000);
        unlink(FIRMWARE_PATH);
    }

  private:
    bool load(const char* target, const std::string& params) {
        return dm_call(DM_TABLE_LOAD, 0, target, params, sectors_) == 0;
    }
    uint64_t sectors_ = 0;
    bool created_ = false;
    std::string path_;
};

bool device_mapper_present() {
    return access(DM_CONTROL, F_OK) == 0;
}

using millis = std::chrono::duration<double, std::milli>;

// One control request the host sends while the storage stalls, timed.
struct timed_request {
    const char* name;
    std::function<int(board_link*)> send; // libusb's result
};

pelko_status vendor(board_link* link, unsigned operation) {
    std::vector<uint8_t> reply;
    std::string detail;
    return run_vendor_request(link, operation, make_vendor_request(operation), &reply, &detail);
}

int version_request(board_link* link) {
    return vendor(link, ORLIX_GET_VERSION) == PELKO_OK ? 0 : -1;
}

class StorageFaults : public LinkedBoardTest {
  protected:
    // After a fault: the daemon runs, and images move byte-identical both ways on sound storage.
    void expect_daemon_serves() {
        EXPECT_TRUE(daemon_running());
        ASSERT_EQ(0, shell("rm -f /tmp/firmware && touch /tmp/firmware"));
        const auto image = random_bytes(MiB + 17, 77);
        upload_and_check(&link_, image);
        std::vector<uint8_t> back;
        EXPECT_EQ(PELKO_OK, download(&link_, 0, &back));
        EXPECT_EQ("", describe_difference(image, back));
    }
    // The host's verification: the upload failed, or reading the image back does not give it.
    void expect_verification_fails(pelko_status uploaded, const std::vector<uint8_t>& image) {
        if (uploaded != PELKO_OK) return;
        std::vector<uint8_t> back;
        pelko_status status = download(&link_, image.size(), &back);
        EXPECT_TRUE(status != PELKO_OK || back != image) << "a failed upload looks complete";
    }
};

// A storage device that stops answering in the middle of an upload: version, SET_CONFIGURATION and
// reboot are answered at once; when it answers again the upload goes on and the daemon serves.
TEST_F(StorageFaults, AStalledStorageHoldsUpNoControlRequest) {
    if (!device_mapper_present()) GTEST_SKIP() << "no device mapper in this board's kernel";
    mapped_card card;
    ASSERT_TRUE(card.create());
    const auto image = random_bytes(12 * MiB, 31);
    auto uploaded = std::async(std::launch::async, [&] { return upload(&link_, image); });
    ASSERT_TRUE(wait_stdout_count("RX Thread write to disk done 1048576\n", 2, 30000));
    ASSERT_TRUE(card.stall());
    // The worker is held once its next write or flush reaches the card: the log stands still.
    std::string before;
    do {
        before = daemon_stdout();
        usleep(300000);
    } while (daemon_stdout() != before);

    const timed_request requests[] = {
        {"version", version_request},
        {"SET_CONFIGURATION 1",
         [](board_link* link) {
             return libusb_control_transfer(link->handle, 0x00, 9, 1, 0, nullptr, 0, 5000);
         }},
        {"version after the restart", version_request},
        {"reboot", [](board_link* link) { return vendor(link, ORLIX_REBOOT) == PELKO_OK ? 0 : -1; }},
    };
    for (const timed_request& request : requests) {
        auto start = std::chrono::steady_clock::now();
        int result = request.send(&link_);
        millis took = std::chrono::steady_clock::now() - start;
        std::cout << "with the storage stalled, " << request.name << " answered in " << took.count() << " ms"
                  << std::endl;
        EXPECT_GE(result, 0) << request.name;
        // Far below the stall, which lasts until the card is resumed.
        EXPECT_LT(took.count(), 2000) << request.name;
    }
    EXPECT_EQ(std::vector<std::string>{"reboot "}, wait_standin_calls(1));
    EXPECT_EQ(before, daemon_stdout().substr(0, before.size()));
    EXPECT_EQ(std::string::npos, daemon_stdout().find("RX Thread write to disk done", before.size()))
        << "the worker was still held by the card";

    ASSERT_TRUE(card.resume());
    pelko_status status = uploaded.get();
    if (status == PELKO_OK) {
        std::vector<uint8_t> on_card = read_file(card.path());
        on_card.resize(std::min(on_card.size(), image.size()));
        EXPECT_EQ("", describe_difference(image, on_card)) << "an upload that succeeded is whole";
    }
    expect_daemon_serves();
}

struct fault_case {
    const char* name;
    std::vector<std::string> failure_lines; // on the daemon's standard error, the last when it gave up
};

class StorageFault : public StorageFaults, public ::testing::WithParamInterface<fault_case> {};

// The storage fails (I/O errors) or is full: the upload's log lines say so, the host's verification
// fails, nothing crashes and the next request is served.
TEST_P(StorageFault, FailsTheUploadAndServesTheNextRequest) {
    const fault_case& c = GetParam();
    mapped_card card;
    bool full = std::string(c.name) == "full";
    if (full) {
        ASSERT_EQ(
            0,
            shell(
                "mkdir -p /tmp/small && mount -t tmpfs -o size=1m tmpfs /tmp/small && "
                "touch /tmp/small/firmware && rm /tmp/firmware && ln -s /tmp/small/firmware /tmp/firmware"));
    } else {
        if (!device_mapper_present()) GTEST_SKIP() << "no device mapper in this board's kernel";
        ASSERT_TRUE(card.create());
        ASSERT_TRUE(card.fail());
    }
    const auto image = random_bytes(4 * MiB, 41);
    pelko_status status = upload(&link_, image);
    // The worker gives up on the storage within its retries of a failing write.
    for (const std::string& line : c.failure_lines)
        EXPECT_TRUE(wait_stderr_count(line, 1, 30000)) << line;
    expect_verification_fails(status, image);
    expect_daemon_serves();
    if (full) {
        EXPECT_EQ(0, shell("umount /tmp/small"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Board, StorageFault,
    ::testing::Values(fault_case{"io_errors", {"Flush to storage failed (Input/output error)\n"}},
                      fault_case{"full", {"write error: No space left on device\n", "\nwrite error\n"}}),
    [](const ::testing::TestParamInfo<fault_case>& param) { return param.param.name; });

// The control endpoint's reply time while a large upload runs: version requests one after another,
// median and maximum printed.
TEST_F(StorageFaults, ControlRepliesDuringA64MiBUpload) {
    const auto image = random_bytes(64 * MiB, 51);
    write_file(FIRMWARE_PATH, {});
    std::atomic<bool> done{false};
    auto uploaded = std::async(std::launch::async, [&] {
        pelko_status status = upload(&link_, image);
        done = true;
        return status;
    });
    std::vector<double> latencies;
    while (!done) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, version_request(&link_));
        latencies.push_back(millis(std::chrono::steady_clock::now() - start).count());
        usleep(20000);
    }
    EXPECT_EQ(PELKO_OK, uploaded.get());
    ASSERT_FALSE(latencies.empty());
    std::sort(latencies.begin(), latencies.end());
    std::cout << "ep0 reply during a 64 MiB upload: " << latencies.size() << " requests, median "
              << latencies[latencies.size() / 2] << " ms, maximum " << latencies.back() << " ms" << std::endl;
    EXPECT_EQ("", describe_difference(image, read_file(FIRMWARE_PATH)));
}

// A card whose writes are slowed: the writer is still on an upload's last full chunk when the host's
// single closing packet completes. Whatever the host does next finds every chunk received stored.
class SlowedCard : public StorageFaults {
  protected:
    static constexpr unsigned WRITE_DELAY_MS = 150;
    void SetUp() override {
        StorageFaults::SetUp();
        if (access("/sys/module/dm_delay", F_OK) != 0)
            GTEST_SKIP() << "no delay target in this board's kernel";
        ASSERT_TRUE(card_.create());
        ASSERT_TRUE(card_.slow_writes(WRITE_DELAY_MS, WRITE_DELAY_MS));
    }
    mapped_card card_;
};

TEST_F(SlowedCard, ReadBackRightAfterOneClosingPacketFindsEveryByte) {
    for (size_t size : {MiB, 2 * MiB, 2 * MiB + 1000, 3 * MiB}) {
        const auto image = random_bytes(size, size + 3);
        ASSERT_TRUE(upload_closed_by_one_packet(&link_, image));
        std::vector<uint8_t> back;
        EXPECT_EQ(PELKO_OK, download(&link_, size, &back));
        EXPECT_EQ("", describe_difference(image, back)) << size << " bytes";
    }
}

// The reboot stand-in copies the image's first bytes as it runs: the board would go down with the
// whole image stored.
TEST_F(SlowedCard, ARebootRightAfterOneClosingPacketFindsTheImageStored) {
    // Writes slower still, so that the last chunk is not written before the stand-in reads it unless
    // the daemon waited; its write and (prompt) flush stay within the daemon's 3 s bound.
    ASSERT_TRUE(card_.slow_writes(1800, 0));
    const auto image = random_bytes(2 * MiB, 37);
    ASSERT_EQ(0, shell("echo " + std::to_string(image.size()) + " > " + STANDIN_DIR + "/reboot.capture"));
    ASSERT_TRUE(upload_closed_by_one_packet(&link_, image));
    EXPECT_EQ(PELKO_OK, vendor(&link_, ORLIX_REBOOT));
    // The reply comes before the reboot command runs.
    const std::string captured = std::string(STANDIN_DIR) + "/reboot.image";
    ASSERT_TRUE(wait_for([&] { return access(captured.c_str(), F_OK) == 0; }, 10000)) << "no reboot";
    EXPECT_EQ(std::vector<std::string>{"reboot "}, wait_standin_calls(1));
    EXPECT_EQ("", describe_difference(image, read_file(captured)));
    EXPECT_EQ(std::string::npos, daemon_stderr().find("Upload not stored"));
}

// A new upload right after one closing packet: the old upload's chunks are stored before the new
// one's first byte.
TEST_F(SlowedCard, ANewUploadRightAfterOneClosingPacketFollowsTheStoredOne) {
    const auto first = random_bytes(3 * MiB, 43);
    const auto second = random_bytes(1000, 44);
    ASSERT_TRUE(upload_closed_by_one_packet(&link_, first));
    ASSERT_TRUE(upload_closed_by_one_packet(&link_, second));
    auto expected = first;
    std::copy(second.begin(), second.end(), expected.begin());
    std::vector<uint8_t> back;
    EXPECT_EQ(PELKO_OK, download(&link_, first.size(), &back));
    EXPECT_EQ("", describe_difference(expected, back));
}

// SIGTERM in the middle of an upload: the daemon stops taking the host's data, stores every chunk it
// received, and ends by the signal well within its 3 s bound.
TEST_F(SlowedCard, SigtermStoresEveryChunkReceivedAndEndsByTheSignal) {
    const auto image = random_bytes(16 * MiB, 53);
    auto uploaded = std::async(std::launch::async, [&] { return upload(&link_, image); });
    ASSERT_TRUE(wait_stdout_count("RX Thread write to disk done 1048576\n", 2, 30000));
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, kill(daemon_pid_, SIGTERM));
    int status = -1;
    wait_daemon_exit(10000, &status);
    millis took = std::chrono::steady_clock::now() - start;
    std::cout << "daemon ended " << took.count() << " ms after SIGTERM" << std::endl;
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
        << "wait status " << status;
    EXPECT_LT(took.count(), 3000 + 1000);
    EXPECT_NE(PELKO_OK, uploaded.get()) << "the upload cannot have completed";
    size_t received = stdout_count("Read 1048576 bytes from USB\n");
    ASSERT_GE(received, 2u);
    EXPECT_EQ(received, stdout_count("RX Thread write to disk done 1048576\n"))
        << "chunks received and stored";
    EXPECT_EQ(
        "", describe_difference({image.begin(), image.begin() + static_cast<std::ptrdiff_t>(received * MiB)},
                                read_prefix(card_.path(), received * MiB)));
    EXPECT_EQ(std::string::npos, daemon_stderr().find("Upload not stored"));
}

} // namespace

// The board's digest reads the image from the storage itself: a byte that the storage changed on its
// way to the media, behind writes that all succeeded, fails the verification (11), and a storage that
// fails the digest's reads fails it with the board's errno (14). Where the board stores nothing
// (no room), the tool names the board's errno at once, stopping the upload as soon as it asks.
TEST_F(StorageFaults, TheBoardsDigestSeesWhatTheStorageHolds) {
    if (!device_mapper_present()) GTEST_SKIP() << "no device mapper in this board's kernel";
    close_board(&link_); // the tool claims the board
    const auto image = random_bytes(2 * MiB, 43);
    write_file("/root/image", image);
    std::string output;
    {
        mapped_card card;
        ASSERT_TRUE(card.create());
        if (!card.corrupt_writes()) GTEST_SKIP() << "no dm-flakey in this board's kernel";
        output = shell_output("pelkodfu --json write /root/image 2>&1; echo exit $?");
        EXPECT_NE(std::string::npos, output.find("exit 11")) << output;
        EXPECT_NE(std::string::npos, output.find("the board's digest of bytes 0 to 2097151 differs"))
            << output;
        EXPECT_NE(std::string::npos, output.find("\"verified_by\":\"board_digest\"")) << output;
    }
    {
        mapped_card card;
        ASSERT_TRUE(card.create());
        ASSERT_EQ(0, shell("pelkodfu write --no-verify /root/image"));
        ASSERT_TRUE(card.fail());
        output = shell_output("pelkodfu verify /root/image 2>&1; echo exit $?");
        EXPECT_NE(std::string::npos, output.find("exit 14")) << output;
        EXPECT_NE(std::string::npos,
                  output.find("the board could not read its image for its digest: Input/output error"))
            << output;
    }
    ASSERT_EQ(0, shell("mkdir -p /tmp/small && mount -t tmpfs -o size=1m tmpfs /tmp/small && "
                       "touch /tmp/small/firmware && rm -f /tmp/firmware && "
                       "ln -s /tmp/small/firmware /tmp/firmware"));
    // An image of several times the tool's watch interval: the board fails the upload at its first
    // chunk past the room, and the tool, asking as it goes, stops the upload there.
    write_file("/root/large-image", random_bytes(16 * MiB, 44));
    auto start = std::chrono::steady_clock::now();
    output = shell_output("pelkodfu write /root/large-image 2>&1; echo exit $?");
    std::cout << "full storage: pelkodfu write of 16 MiB ended after "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s\n";
    EXPECT_NE(std::string::npos, output.find("exit 14")) << output;
    EXPECT_NE(std::string::npos, output.find("the board could not store the image: No space left on device"))
        << output;
    EXPECT_EQ(0, shell("rm /root/large-image"));
    EXPECT_EQ(0, shell("umount /tmp/small"));
    ASSERT_NO_FATAL_FAILURE(open_link(&link_));
    expect_daemon_serves();
}
