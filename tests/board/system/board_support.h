// What the system tests need inside the emulated board: the unchanged daemon as a child process with
// its log kept per test case, the board seen from the host side (sysfs, libusb, lsusb, the host
// library), the board's layout and its tool stand-ins steered through files, and image helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bulk_stream.h"
#include "usb_link.h"

struct libusb_device_handle;

inline constexpr char DAEMON_PATH[] = "/usr/sbin/pelkoProDFUGadget";
inline constexpr char FIRMWARE_PATH[] = "/tmp/firmware";
inline constexpr char STANDIN_DIR[] = "/run/standin";
// How the bridge tool's calls read in the stand-ins' record: the daemon's fixed arguments first.
inline const std::string BRIDGE_CALL = "pelko-bridge-cli --baud 115200 --port /dev/ttyAMA1 ";

// The 16-character SoC serial that the board's /proc/cpuinfo carries (etc/board/serial in the image).
std::string board_soc_serial();

// Polls done until it holds or timeout_ms passes.
bool wait_for(const std::function<bool()>& done, int timeout_ms);

// Runs a shell command; returns its exit status (-1 when it did not exit normally).
int shell(const std::string& command);
// Runs a shell command and returns its standard output.
std::string shell_output(const std::string& command);

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> random_bytes(size_t size, uint64_t seed);
// Empty when equal; otherwise says where the two differ.
std::string describe_difference(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual);

// The stand-in behaviour for a tool: normal, fail, silent, verbose, cannot-start, hold.
void set_standin_mode(const std::string& tool, const std::string& mode);
void release_standin(const std::string& tool);
// The calls the stand-ins recorded, one line each: tool name and arguments.
std::vector<std::string> standin_calls();
// The calls once there are at least `count` (the board runs some commands after its reply).
std::vector<std::string> wait_standin_calls(size_t count);

// The board's USB device in sysfs ("/sys/bus/usb/devices/1-1"), empty while there is none.
std::string board_sysfs_dir();
// Waits until the board is configured (bConfigurationValue 1) with this product id.
bool wait_configured(uint16_t product_id, int timeout_ms);
bool wait_board_gone(int timeout_ms);
// The sysfs "disable" file of the root hub port the board hangs on: 1 powers the port off.
std::string board_port_disable_file();

// Every test case runs its own daemon on a board laid out as the real one; SetUp restores the
// default layout, stand-ins and an empty firmware image.
class BoardTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the daemon with its standard output and error in this case's log files.
    void start_daemon();
    // start_daemon, then waits until the host has configured the board.
    void start_board(uint16_t product_id = 0x2712);
    bool daemon_running();
    // Waits for the daemon to exit; its exit status, or -1 when it did not exit in time or was ended by
    // a signal (`wait_status`, when given, receives waitpid's status; -1 when it did not end in time).
    int wait_daemon_exit(int timeout_ms, int* wait_status = nullptr);
    void stop_daemon();
    std::string daemon_stdout();
    std::string daemon_stderr();
    size_t stdout_count(const std::string& text);
    // Waits until the daemon's standard output holds `text` at least `count` times.
    bool wait_stdout_count(const std::string& text, size_t count, int timeout_ms);
    // The same for its standard error.
    bool wait_stderr_count(const std::string& text, size_t count, int timeout_ms);

    // Opens the configured board through the host library, with a fresh libusb context.
    void open_link(board_link* link);

    std::atomic<pid_t> daemon_pid_{-1};
    std::string stdout_path_, stderr_path_;

  private:
    // A case that hangs (a USB call the board never answers) fails after this long: the daemon is
    // killed, so the calls blocked on the board return and the run goes on with the next case.
    static constexpr std::chrono::seconds CASE_LIMIT{300};
    std::thread watchdog_;
    std::mutex watchdog_lock_;
    std::condition_variable watchdog_wake_;
    bool case_done_ = false;
};

// A test case that starts with the board configured and opened through the host library.
class LinkedBoardTest : public BoardTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    board_link link_{};
};

// Control request IN on ep0 through libusb; the result is libusb's (byte count or error).
int control_in(board_link* link, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
               uint16_t length, std::vector<uint8_t>* reply);

// A source for upload_image that hands out `image` in order; `image` must outlive it.
stream_source bytes_source(const std::vector<uint8_t>& image);
// Uploads through the host library; prints the library's detail when it fails.
pelko_status upload(board_link* link, const std::vector<uint8_t>& image);
// Uploads an image through the host library and checks that /tmp/firmware now holds it.
void upload_and_check(board_link* link, const std::vector<uint8_t>& image);
// Uploads as a host may that drives the link itself: the image in transfers of a whole upload chunk
// (the last shorter), closed by ONE zero-length packet (the host library sends two). Returns once the
// host's last transfer completed; false, with a message, when a transfer failed.
bool upload_closed_by_one_packet(board_link* link, const std::vector<uint8_t>& image);
// The first `length` bytes of a file or device.
std::vector<uint8_t> read_prefix(const std::string& path, size_t length);
// Downloads `length` bytes (0: the whole image) through the host library.
pelko_status download(board_link* link, uint64_t length, std::vector<uint8_t>* bytes);
