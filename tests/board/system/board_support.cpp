/*
 * Drives the board daemon and the host's view of it for the system test cases. A case's set-up
 * waits until no earlier board is attached, lays out the board's files and starts a watchdog
 * thread; the daemon then runs as a child in its own process group, with its output in per-case
 * log files that the helpers re-read while polling. Attachment is judged from sysfs, and transfers
 * go over an opened link. Tear-down stops the watchdog before it reads the logs and stops the
 * daemon, so the process id they share is cleared only after the thread has ended, unless a case
 * waits for the exit itself.
 */
#include "board_support.h"

#include <fcntl.h>
#include <glob.h>
#include <libusb-1.0/libusb.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "board_selection.h"
#include "bulk_stream.h"

namespace {

constexpr char LOG_DIR[] = "/tmp/board-logs";
constexpr int POLL_MS = 20;

// A file that is missing or cannot be opened reads as an empty string, so pollers simply see "not
// yet" when a sysfs entry vanishes between two looks.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Polls `done` until it holds or timeout_ms passes.
template <typename Condition> bool wait_until(Condition done, int timeout_ms) {
    // Only the sleeps are counted, not the time `done` takes. With timeout_ms 50 the condition is
    // tried at 0, 20, 40 and 60, so it is tried at least once even with a timeout of 0.
    for (int waited = 0;; waited += POLL_MS) {
        if (done()) return true;
        if (waited >= timeout_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
}

// The last lines of a log, enough to see what led to a failure.
std::string log_tail(const std::string& text, size_t lines) {
    size_t pos = text.size();
    for (size_t n = 0; n <= lines && pos > 0; ++n)
        pos = text.rfind('\n', pos - 1);
    return pos == std::string::npos || pos == 0 ? text : "[...]\n" + text.substr(pos + 1);
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t count = 0;
    // The search resumes one character on, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++count;
    return count;
}

} // namespace

std::string board_soc_serial() {
    return trimmed(read_text("/etc/board/serial"));
}

bool wait_for(const std::function<bool()>& done, int timeout_ms) {
    return wait_until(done, timeout_ms);
}

// Gives the command's exit code, or -1 if a signal ended the shell or it could not be started.
int shell(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Collects standard output only and drops the exit status; a command that needs either checked
// must redirect or echo it itself, as with "2>&1; echo exit $?".
std::string shell_output(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    pclose(pipe);
    return output;
}

// A file that cannot be opened gives the same empty vector as an empty file.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The same seed gives the same bytes, so a failing case can be repeated. Each byte is the low 8
// bits of one generator draw.
std::vector<uint8_t> random_bytes(size_t size, uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<uint8_t>(generator());
    return bytes;
}

// Equal inputs give "", which callers compare against. If one input is a prefix of the other, the
// difference is placed at the shorter length: 5 bytes expected and the first 3 received gives byte
// 3.
std::string describe_difference(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual) {
    if (expected == actual) return "";
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at])
        ++at;
    std::ostringstream text;
    text << "expected " << expected.size() << " bytes, got " << actual.size() << "; first difference at byte "
         << at;
    return text.str();
}

void set_standin_mode(const std::string& tool, const std::string& mode) {
    std::ofstream(std::string(STANDIN_DIR) + "/" + tool + ".mode") << mode << "\n";
}

void release_standin(const std::string& tool) {
    std::ofstream(std::string(STANDIN_DIR) + "/" + tool + ".release") << "\n";
}

// After 5 seconds this returns whatever calls were last read, possibly fewer than `count`, so the
// caller has to check the size.
std::vector<std::string> wait_standin_calls(size_t count) {
    std::vector<std::string> calls;
    wait_until([&] { return (calls = standin_calls()).size() >= count; }, 5000);
    return calls;
}

std::vector<std::string> standin_calls() {
    std::vector<std::string> calls;
    std::istringstream lines(read_text(std::string(STANDIN_DIR) + "/calls"));
    for (std::string line; std::getline(lines, line);)
        calls.push_back(line);
    return calls;
}

// Finds the first USB device with the wanted vendor id and cuts the file name off its path:
// ".../devices/1-1/idVendor" becomes ".../devices/1-1". Empty when no such device is attached.
std::string board_sysfs_dir() {
    glob_t found{};
    std::string dir;
    if (glob("/sys/bus/usb/devices/*/idVendor", 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc && dir.empty(); ++i) {
            std::string path = found.gl_pathv[i];
            if (trimmed(read_text(path)) == "0a5c") dir = path.substr(0, path.rfind('/'));
        }
    }
    globfree(&found);
    return dir;
}

bool wait_configured(uint16_t product_id, int timeout_ms) {
    char wanted[8];
    // sysfs prints the id as four lower-case hex digits with leading zeros, so 0x2b must be
    // compared as "002b".
    std::snprintf(wanted, sizeof wanted, "%04x", product_id);
    return wait_until(
        [&] {
            // Looked up again on each poll, as the device can appear, or come back under another
            // path, while this waits.
            std::string dir = board_sysfs_dir();
            return !dir.empty() && trimmed(read_text(dir + "/idProduct")) == wanted &&
                   trimmed(read_text(dir + "/bConfigurationValue")) == "1";
        },
        timeout_ms);
}

bool wait_board_gone(int timeout_ms) {
    return wait_until([] { return board_sysfs_dir().empty(); }, timeout_ms);
}

std::string board_port_disable_file() {
    glob_t found{};
    std::string file;
    if (glob("/sys/bus/usb/devices/usb*/*-0:1.0/usb*-port1/disable", 0, nullptr, &found) == 0)
        file = found.gl_pathv[0];
    globfree(&found);
    return file;
}

void BoardTest::SetUp() {
    mkdir(LOG_DIR, 0755);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterised cases have slashes in their names, which would otherwise be taken as
    // directories in the log paths.
    for (char& c : name)
        if (c == '/') c = '_';
    stdout_path_ = std::string(LOG_DIR) + "/" + name + ".stdout";
    stderr_path_ = std::string(LOG_DIR) + "/" + name + ".stderr";
    ASSERT_TRUE(wait_board_gone(10000)) << "a board from an earlier case is still attached";
    ASSERT_EQ(0, shell("board-layout controller 1000480000.usb && board-layout serial " + board_soc_serial() +
                       " && board-layout standins"));
    unlink(FIRMWARE_PATH); // a case may have made it a link to the card
    // Opening for writing follows a link, so this must come after the unlink to leave an empty
    // regular file.
    write_file(FIRMWARE_PATH, {});
    case_done_ = false;
    // Wakes early when TearDown sets case_done_; otherwise it fails the case at the limit and
    // kills the daemon's group, so that a case blocked on the daemon can go on. The id is copied
    // once, so the check and the kill use the same value, and it stays set for stop_daemon to reap
    // the child.
    watchdog_ = std::thread([this] {
        std::unique_lock guard(watchdog_lock_);
        if (watchdog_wake_.wait_for(guard, CASE_LIMIT, [this] { return case_done_; })) return;
        ADD_FAILURE() << "the case still runs after " << CASE_LIMIT.count() << " s: stopping the daemon";
        if (pid_t pid = daemon_pid_; pid > 0) kill(-pid, SIGKILL);
    });
}

void BoardTest::TearDown() {
    {
        // Changing the flag under the lock keeps the wake-up from falling between the watchdog's
        // check of it and its wait.
        std::lock_guard guard(watchdog_lock_);
        case_done_ = true;
    }
    watchdog_wake_.notify_all();
    // Not joinable when SetUp gave up before it started the thread; TearDown runs even then.
    if (watchdog_.joinable()) watchdog_.join();
    // A daemon built with a sanitizer reports on its standard error and carries on or ends.
    EXPECT_EQ(std::string::npos, daemon_stderr().find("Sanitizer"))
        << "the daemon's sanitizer reported an error";
    EXPECT_EQ(std::string::npos, daemon_stderr().find("runtime error:"))
        << "the daemon hit undefined behaviour";
    // Comes after the sanitizer checks so that their failures print the logs too.
    if (HasFailure() && !stdout_path_.empty()) {
        std::cout << "---- daemon standard output (" << stdout_path_ << ")\n"
                  << log_tail(daemon_stdout(), 120) << "---- daemon standard error (" << stderr_path_ << ")\n"
                  << log_tail(daemon_stderr(), 60) << "----" << std::endl;
    }
    stop_daemon();
}

void BoardTest::start_daemon() {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0); // the daemon and the commands it runs go together in stop_daemon
        int out = open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, 0);
        dup2(out, 1);
        dup2(err, 2);
        setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
        execl(DAEMON_PATH, DAEMON_PATH, static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Parent and child both set the group, so it exists before either goes on, whichever runs
    // first. If the child has already called execl this call fails harmlessly, the child having
    // done it.
    setpgid(pid, pid);
    daemon_pid_ = pid;
}

void BoardTest::start_board(uint16_t product_id) {
    start_daemon();
    ASSERT_TRUE(wait_configured(product_id, 20000)) << "the host did not configure the board";
}

bool BoardTest::daemon_running() {
    // waitpid gives 0 only while the child runs. Once it has ended, this call reaps it, and
    // wait_daemon_exit can no longer collect its status.
    return daemon_pid_ > 0 && waitpid(daemon_pid_, nullptr, WNOHANG) == 0;
}

// Returns the exit code, or -1 both on a timeout and when a signal ended the daemon; wait_status
// tells them apart, with -1 for the timeout and the raw status otherwise. The process id is
// cleared only once the child is reaped, so after a timeout the daemon can still be stopped.
int BoardTest::wait_daemon_exit(int timeout_ms, int* wait_status) {
    int status = -1;
    bool exited =
        wait_until([&] { return waitpid(daemon_pid_, &status, WNOHANG) == daemon_pid_; }, timeout_ms);
    if (wait_status) *wait_status = exited ? status : -1;
    if (!exited) return -1;
    daemon_pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BoardTest::stop_daemon() {
    if (daemon_pid_ <= 0) return;
    kill(-daemon_pid_, SIGTERM);
    // Death by SIGTERM also returns -1, but clears daemon_pid_; an id still set means the daemon
    // outlasted the 3 seconds.
    if (wait_daemon_exit(3000) < 0 && daemon_pid_ > 0) {
        kill(-daemon_pid_, SIGKILL);
        waitpid(daemon_pid_, nullptr, 0);
        daemon_pid_ = -1;
    }
    // Gives the host time to drop the device; the next case's SetUp asserts that it is gone.
    wait_board_gone(10000);
}

std::string BoardTest::daemon_stdout() {
    return read_text(stdout_path_);
}
std::string BoardTest::daemon_stderr() {
    return read_text(stderr_path_);
}

size_t BoardTest::stdout_count(const std::string& text) {
    return count_of(daemon_stdout(), text);
}

bool BoardTest::wait_stdout_count(const std::string& text, size_t count, int timeout_ms) {
    // Counts from the daemon's start, as start_daemon truncates the log, so `count` is a total and
    // not the number of new matches.
    return wait_until([&] { return count_of(daemon_stdout(), text) >= count; }, timeout_ms);
}

bool BoardTest::wait_stderr_count(const std::string& text, size_t count, int timeout_ms) {
    return wait_until([&] { return count_of(daemon_stderr(), text) >= count; }, timeout_ms);
}

void BoardTest::open_link(board_link* link) {
    std::vector<board_record> boards;
    std::string detail;
    ASSERT_EQ(PELKO_OK, find_boards(&boards, &detail)) << detail;
    // With exactly one board attached, boards[0] can only be the one under test.
    ASSERT_EQ(1u, boards.size()) << describe_boards(boards);
    const link_timeouts timeouts = {10000, 15000, 1000};
    ASSERT_EQ(PELKO_OK, open_board(boards[0].path, timeouts, link, &detail)) << detail;
}

void LinkedBoardTest::SetUp() {
    BoardTest::SetUp();
    // A failed ASSERT leaves only the function it stands in; this wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(start_board());
    ASSERT_NO_FATAL_FAILURE(open_link(&link_));
}

void LinkedBoardTest::TearDown() {
    // The link is closed while the daemon still runs, before the base class stops it.
    close_board(&link_);
    BoardTest::TearDown();
}

// Returns libusb's result, a byte count or a negative error code. The reply is cut to the bytes
// received, and is empty on an error.
int control_in(board_link* link, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
               uint16_t length, std::vector<uint8_t>* reply) {
    reply->assign(length, 0);
    int result = libusb_control_transfer(link->handle, request_type, request, value, index, reply->data(),
                                         length, 5000);
    reply->resize(result > 0 ? static_cast<size_t>(result) : 0);
    return result;
}

// Holds a reference to the image, which must outlive the source, and keeps its own read offset.
// The offset is not checked against the end, so the lengths asked for must not add up to more than
// the image.
stream_source bytes_source(const std::vector<uint8_t>& image) {
    return [&image, offset = size_t{0}](uint8_t* buffer, size_t length) mutable {
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), length, buffer);
        offset += length;
        return PELKO_OK;
    };
}

pelko_status upload(board_link* link, const std::vector<uint8_t>& image) {
    std::string detail;
    pelko_status status = upload_image(
        link, image.size(), bytes_source(image), [](uint64_t) {}, &detail);
    if (status != PELKO_OK) std::cout << "upload of " << image.size() << " bytes: " << detail << std::endl;
    return status;
}

void upload_and_check(board_link* link, const std::vector<uint8_t>& image) {
    // Emptied first, so that bytes left by an earlier upload cannot pass for this one.
    write_file(FIRMWARE_PATH, {});
    ASSERT_EQ(PELKO_OK, upload(link, image));
    EXPECT_EQ("", describe_difference(image, read_file(FIRMWARE_PATH)))
        << "image of " << image.size() << " bytes";
}

// Sends the write request, then the image in chunks, then one zero-length transfer to end it. An
// image of one chunk plus 10 bytes goes out as a full chunk, 10 bytes and 0 bytes; an empty image
// as the closing packet alone. A transfer that moves fewer bytes than asked counts as a failure.
bool upload_closed_by_one_packet(board_link* link, const std::vector<uint8_t>& image) {
    std::vector<uint8_t> reply;
    std::string detail;
    if (run_vendor_request(link, ORLIX_WRITE_FIRMWARE, make_vendor_request(ORLIX_WRITE_FIRMWARE), &reply,
                           &detail) != PELKO_OK) {
        std::cout << "ORLIX_WRITE_FIRMWARE: " << detail << std::endl;
        return false;
    }
    // libusb takes a non-const buffer for both directions, hence the copy.
    std::vector<uint8_t> data(image);
    for (size_t at = 0;;) {
        int length = static_cast<int>(std::min<size_t>(PELKO_UPLOAD_CHUNK, data.size() - at));
        int moved = 0;
        int result =
            libusb_bulk_transfer(link->handle, PELKO_EP_BULK_OUT, data.data() + at, length, &moved, 15000);
        if (result != LIBUSB_SUCCESS || moved != length) {
            std::cout << "bulk OUT of " << length << " bytes at " << at << ": " << libusb_error_name(result)
                      << ", " << moved << " moved" << std::endl;
            return false;
        }
        if (length == 0) return true; // the closing packet
        at += static_cast<size_t>(length);
    }
}

// Reads no more than `length` bytes, which suits a card far larger than the image. A shorter file
// gives a shorter vector, and one that does not open an empty one.
std::vector<uint8_t> read_prefix(const std::string& path, size_t length) {
    std::vector<uint8_t> bytes(length);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// On failure `bytes` keeps whatever arrived before it, so check the status before comparing
// contents.
pelko_status download(board_link* link, uint64_t length, std::vector<uint8_t>* bytes) {
    bytes->clear();
    auto sink = [&](const uint8_t* data, size_t size) {
        bytes->insert(bytes->end(), data, data + size);
        return PELKO_OK;
    };
    download_outcome outcome{};
    std::string detail;
    pelko_status status = download_image(
        link, length, sink, [](uint64_t) {}, &outcome, &detail);
    if (status != PELKO_OK) std::cout << "download of " << length << " bytes: " << detail << std::endl;
    return status;
}
