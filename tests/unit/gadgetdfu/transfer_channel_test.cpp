// write_all's retries and progress log, and how the main thread opens and publishes firmware images.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "board_paths.h"
#include "capture_output.h"
#include "image_slot.h"
#include "scoped_board_paths.h"
#include "temp_file.h"
#include "transfer_channel.h"

namespace {

// Drives write_all into descriptors that fail in known ways (a one-page pipe, a pipe without a
// reader, a full device, a file at its size limit) and compares its result with its log, split
// here into finished lines. The pause and the stop flag are globals that steer the retries, so the
// WriteAll fixture sets them back after each test. The OpenImage tests point the firmware path to
// a temporary file, call the open functions and examine the published atomics; their fixture
// closes whatever descriptors are still published.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        result.push_back(text.substr(start, end - start));
    return result;
}

size_t count(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (const std::string& l : lines(text))
        n += l == line;
    return n;
}

// A pipe that holds one page: a write of more is partial, the next one fails with EAGAIN.
struct small_pipe {
    // -1 marks an end that a test has already closed. The destructor's close then fails without
    // effect, instead of closing a descriptor that has since been given the same number.
    int read_end = -1, write_end = -1;
    small_pipe() {
        int fds[2];
        // Non-blocking, so that a write to the full pipe fails with EAGAIN instead of waiting for
        // a reader.
        if (pipe2(fds, O_NONBLOCK) != 0) abort();
        read_end = fds[0];
        write_end = fds[1];
        // With 4096 bytes of room, a write of 5000 takes 4096 and leaves 904, for which there is
        // no room until someone reads.
        fcntl(write_end, F_SETPIPE_SZ, 4096);
    }
    ~small_pipe() {
        close(read_end);
        close(write_end);
    }
};

class WriteAll : public ::testing::Test {
  protected:
    void SetUp() override {
        // A millisecond for each pause lets a run of 101 failures end in about a tenth of a
        // second.
        write_retry_pause_us = 1000;
        // Writing to a pipe without a reader would otherwise kill the test process; ignored, the
        // signal turns into an EPIPE error from write.
        signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        write_retry_pause_us = 200000;
        // A stop left raised would make later tests give up at their first failure.
        thread_args.stop.store(0);
    }
};

TEST_F(WriteAll, NothingToWriteReturnsZeroSilently) {
    const uint8_t byte = 0;
    // The descriptor is invalid, so any attempt to write would fail and leave a log; silence shows
    // that none was made.
    for (ssize_t length : {ssize_t{0}, ssize_t{-1}, ssize_t{-100000}}) {
        output_capture capture;
        EXPECT_EQ(write_all(-1, &byte, length, "to disk"), 0) << length;
        captured_output log = capture.finish();
        EXPECT_EQ(log.out + log.err, "") << length;
    }
}

TEST_F(WriteAll, GivesUpAfter101FailuresCountedAcrossPartialWrites) {
    struct {
        const char* name;
        ssize_t length;
        bool reader_closed;
        std::string first_lines; // before the failures
        // What is left when the failures begin, and the same in each of them since nothing more is
        // accepted: 300 of 300, or 5000 - 4096 = 904.
        int failing_to_write;
        const char* error;
    } cases[] = {
        {"every write fails", 300, true, "", 300, "write error: Broken pipe"},
        {"a partial write, then failures", 5000, false,
         "write_all to usb to_write: 5000\nwrite_all to usb bytesWritten: 4096\n", 904,
         "write error: Resource temporarily unavailable"},
    };
    std::vector<uint8_t> data(5000, 0x5A);
    for (const auto& c : cases) {
        small_pipe p;
        if (c.reader_closed) close(p.read_end), p.read_end = -1;
        output_capture capture;
        EXPECT_EQ(write_all(p.write_end, data.data(), c.length, "to usb"), -1) << c.name;
        captured_output log = capture.finish();
        std::string failure = "write_all to usb to_write: " + std::to_string(c.failing_to_write) +
                              "\nwrite_all to usb bytesWritten: -1\n";
        std::string expected = c.first_lines;
        for (int i = 0; i < 101; ++i)
            expected += failure;
        EXPECT_EQ(log.out, expected) << c.name;
        EXPECT_EQ(count(log.err, c.error), 101u) << c.name;
        // Together with the count above, this shows that stderr holds nothing but the expected
        // error.
        EXPECT_EQ(lines(log.err).size(), 101u) << c.name;
    }
}

TEST_F(WriteAll, RetriesTheRemainderUntilAllIsWritten) {
    // The reader may be kept off the processor for a while on a loaded machine: the retries' pauses
    // add up to ten seconds before write_all gives up.
    write_retry_pause_us = 100000;
    small_pipe p;
    // Clears O_NONBLOCK on the read end only: the reader waits for data instead of taking an empty
    // pipe for the end, while writes can still fail with EAGAIN.
    fcntl(p.read_end, F_SETFL, 0);
    std::vector<uint8_t> data(20000);
    // The i / 251 term makes the pages differ. i * 7 alone repeats every 256 bytes, so a page sent
    // twice or out of order would go unnoticed; with it, byte 0 is 0 and byte 4096 is 16.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::vector<uint8_t> received;
    std::thread reader([&] {
        uint8_t chunk[4096];
        for (ssize_t n; (n = read(p.read_end, chunk, sizeof chunk)) > 0;)
            received.insert(received.end(), chunk, chunk + n);
    });
    output_capture capture;
    ssize_t result = write_all(p.write_end, data.data(), static_cast<ssize_t>(data.size()), "to disk");
    captured_output log = capture.finish();
    // Closing the write end gives the reader its end of file; without it the join below would wait
    // forever.
    close(p.write_end), p.write_end = -1;
    reader.join();
    EXPECT_EQ(result, 20000);
    EXPECT_EQ(received, data);
    // The pipe takes a page at a time: each attempt asks for what the attempts before it left over.
    std::vector<std::string> out = lines(log.out);
    // 20000 bytes at no more than 4096 a time need at least five writes, each logging two lines.
    ASSERT_GE(out.size(), 10u);
    EXPECT_EQ(out[1], "write_all to disk bytesWritten: 4096");
    long remaining = 20000;
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
        EXPECT_EQ(out[i], "write_all to disk to_write: " + std::to_string(remaining));
        // The number follows the last space. A failed attempt logs -1 and leaves the remainder as
        // it was, so the next line must ask for the same amount.
        long written = std::stol(out[i + 1].substr(out[i + 1].rfind(' ') + 1));
        if (written > 0) remaining -= written;
    }
    EXPECT_EQ(remaining, 0);
    // Each failed attempt has exactly one error line, however many the timing of the reader
    // caused.
    EXPECT_EQ(lines(log.err).size(), count(log.out, "write_all to disk bytesWritten: -1"));
}

TEST_F(WriteAll, AFailureWhileStopIsRaisedGivesUpAtOnce) {
    small_pipe p;
    close(p.read_end), p.read_end = -1;
    // Raised before the call, so the first failure is also the last: one attempt in the log and no
    // retry.
    thread_args.stop.store(1);
    const uint8_t data[10] = {};
    output_capture capture;
    EXPECT_EQ(write_all(p.write_end, data, 10, "to usb"), -1);
    captured_output log = capture.finish();
    EXPECT_EQ(log.out, "write_all to usb to_write: 10\nwrite_all to usb bytesWritten: -1\n");
    EXPECT_EQ(log.err, "write error: Broken pipe\n");
}

// A full storage, or a file past its size limit, is not retried: the upload fails at once instead of
// holding the host's transfer for 20 s of pauses.
TEST_F(WriteAll, AStorageThatCannotTakeTheDataGivesUpAtOnce) {
    // By default this signal ends the process when a write passes the size limit; ignored, the
    // write fails with EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    std::string past_limit = temp_file_with("");
    struct {
        const char* path;
        const char* error;
    } cases[] = {
        {"/dev/full", "write error: No space left on device\n"},
        {past_limit.c_str(), "write error: File too large\n"},
    };
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    const uint8_t data[10] = {};
    for (const auto& c : cases) {
        int fd = open(c.path, O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.path;
        // Writes at the limit fail; the captured output stays far below it.
        rlimit limit{1 << 20, saved.rlim_max};
        // Comparing pointers is enough, as the table holds this very pointer. Seeking to 1 MiB
        // does not grow the file, but puts the next write right at the limit.
        if (c.path == past_limit.c_str()) lseek(fd, 1 << 20, SEEK_SET), setrlimit(RLIMIT_FSIZE, &limit);
        output_capture capture;
        ssize_t result = write_all(fd, data, 10, "to disk");
        captured_output log = capture.finish();
        // The limit holds for the whole process, so it is lifted before anything else is written.
        setrlimit(RLIMIT_FSIZE, &saved);
        close(fd);
        EXPECT_EQ(result, -1) << c.path;
        EXPECT_EQ(log.out, "write_all to disk to_write: 10\nwrite_all to disk bytesWritten: -1\n") << c.path;
        EXPECT_EQ(log.err, c.error) << c.path;
    }
    unlink(past_limit.c_str());
    signal(SIGXFSZ, SIG_DFL);
}

class OpenImage : public ::testing::Test {
  protected:
    scoped_board_paths saved_paths;
    std::string path;
    void SetUp() override {
        path = temp_file_with("ABCDEFGH");
        ASSERT_FALSE(path.empty());
        board_paths.firmware = path.c_str();
    }
    void TearDown() override {
        // Only values above 0 are open descriptors here: 0 stands for none and -1 for a failed
        // open.
        for (std::atomic<int>* published : {&fdFirmware, &fdRFirmware}) {
            if (published->load() > 0) close(published->load());
            published->store(0);
        }
        unlink(path.c_str());
    }
};

TEST_F(OpenImage, DownloadPublishesLengthCountAndDescriptorWithItsLog) {
    // A leftover count, so that the reset to 0 by open_download can be seen.
    totalBytesRead.store(77);
    output_capture capture;
    open_download(1000);
    captured_output log = capture.finish();
    int fd = fdRFirmware.load();
    ASSERT_GT(fd, 0);
    EXPECT_EQ(readSize.load(), 1000u);
    EXPECT_EQ(totalBytesRead.load(), 0u);
    EXPECT_EQ(log.err, "Opening blockdevice for reading... \nReading 1000 bytes from firmware... \n"
                       "File/device(read) opening process result= [" +
                           std::to_string(fd) + "]... \n");
    EXPECT_EQ(log.out, "");

    // A second open replaces the first (closed, as no worker holds it) and reads from the start.
    char byte;
    // Moves the first descriptor's offset to 1; the offset of 0 found below then proves a fresh
    // open.
    ASSERT_EQ(read(fd, &byte, 1), 1);
    output_capture again;
    open_download(0);
    log = again.finish();
    EXPECT_EQ(log.err.rfind("Block device still open for reading, close it first!\n"
                            "Opening blockdevice for reading... \nReading all bytes from firmware... \n",
                            0),
              0u);
    EXPECT_EQ(readSize.load(), 0u);
    ASSERT_GT(fdRFirmware.load(), 0);
    EXPECT_EQ(lseek(fdRFirmware.load(), 0, SEEK_CUR), 0);
    EXPECT_EQ(fcntl(fdRFirmware.load(), F_GETFL) & O_ACCMODE, O_RDONLY);
    // The new descriptor may have been given the old number, and then it is open again. Only when
    // the numbers differ can the old one be checked for being closed.
    if (fdRFirmware.load() != fd) {
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    }
}

TEST_F(OpenImage, UploadWritesFromTheStartWithoutTruncating) {
    output_capture capture;
    open_upload();
    // The second call finds the first descriptor still published, which brings up the message
    // about closing it.
    open_upload();
    captured_output log = capture.finish();
    EXPECT_EQ(log.err, "Opening blockdevice for writing... \n"
                       "Block device still open for writing, close it first!\n"
                       "Opening blockdevice for writing... \n");
    ASSERT_GT(fdFirmware.load(), 0);
    // Two bytes replace "AB" at offset 0, and the six after them survive because the file was not
    // truncated.
    ASSERT_EQ(write(fdFirmware.load(), "xy", 2), 2);
    EXPECT_EQ(read_text(path), "xyCDEFGH");
}

TEST_F(OpenImage, AMissingImagePublishesMinusOne) {
    unlink(path.c_str());
    output_capture capture;
    open_upload();
    open_download(5);
    captured_output log = capture.finish();
    EXPECT_EQ(fdFirmware.load(), -1);
    EXPECT_EQ(fdRFirmware.load(), -1);
    EXPECT_NE(log.err.find("File/device(read) opening process result= [-1]... \n"), std::string::npos);
    // Nothing was open, so nothing is closed by the next open.
    output_capture again;
    open_upload();
    log = again.finish();
    // The exact text matters: a -1 taken for an open descriptor would add the "still open" line.
    EXPECT_EQ(log.err, "Opening blockdevice for writing... \n");
}

} // namespace
