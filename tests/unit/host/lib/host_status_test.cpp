// Failure classes: each has its own exit code and name; libusb results map onto them, as each system
// means them.
#include <gtest/gtest.h>

#include <libusb.h>

#include <set>
#include <string>

#include "host_status.h"

namespace {

// Which of the platform unit's systems this build is.
enum class host_system { linux_system, other_posix, windows };
#if defined(_WIN32)
constexpr host_system this_system = host_system::windows;
#elif defined(__linux__) && !defined(PELKO_GENERIC_POSIX)
constexpr host_system this_system = host_system::linux_system;
#else
constexpr host_system this_system = host_system::other_posix;
#endif

} // namespace

// Codes run in the order of their exit codes, so that --help lists them in that order.
TEST(HostStatus, EveryClassHasItsOwnExitCodeAndName) {
    std::set<int> codes;
    std::set<std::string> names;
    int previous_exit = -1;
    for (int code = PELKO_OK; code >= PELKO_LAST_STATUS; --code) {
        pelko_status status = pelko_status(code);
        EXPECT_GT(pelko_exit_code(status), previous_exit) << code;
        previous_exit = pelko_exit_code(status);
        EXPECT_TRUE(codes.insert(pelko_exit_code(status)).second) << code;
        EXPECT_TRUE(names.insert(pelko_status_name(status)).second) << code;
        EXPECT_NE(std::string(pelko_status_sentence(status)), "") << code;
        EXPECT_EQ(pelko_exit_code(status) == 0, status == PELKO_OK) << code;
    }
    EXPECT_EQ(pelko_exit_code(pelko_status(-1000)), pelko_exit_code(PELKO_ERROR_IO));
    // What the operator does: on Windows about drivers and other programs, not udev.
    std::string permission = pelko_status_sentence(PELKO_ERROR_PERMISSION);
    std::string busy = pelko_status_sentence(PELKO_ERROR_BUSY);
    bool windows = this_system == host_system::windows;
    EXPECT_EQ(permission.find("60-pelko-dfu.rules") != std::string::npos, !windows) << permission;
    EXPECT_EQ(permission.find("no driver bound") != std::string::npos, windows) << permission;
    EXPECT_NE(busy.find("another program"), std::string::npos) << busy;
    EXPECT_EQ(busy.find("close the other program") != std::string::npos, windows) << busy;
}

// The permission hint names the rule where udev reads it when one is installed, and the source
// tree's copy only when none is.
TEST(HostStatus, PermissionHintNamesTheInstalledRule) {
    const char* installed[] = {"/nonexistent/60-pelko-dfu.rules", "/proc/version", nullptr};
    std::string sentence = permission_sentence(installed);
    EXPECT_NE(sentence.find("the udev rule /proc/version gives the plugdev group access"), std::string::npos)
        << sentence;
    EXPECT_EQ(sentence.find("packaging/udev"), std::string::npos) << sentence;

    const char* none[] = {"/nonexistent/60-pelko-dfu.rules", nullptr};
    sentence = permission_sentence(none);
    EXPECT_NE(sentence.find("install packaging/udev/60-pelko-dfu.rules"), std::string::npos) << sentence;
}

TEST(HostStatus, LibusbResultsMapOntoFailureClasses) {
    // Another program's claim is an access error on macOS and Windows; a board without a driver
    // cannot be opened on Windows ("not supported").
    struct {
        int libusb_result;
        pelko_status on_linux, on_other_posix, on_windows;
    } calls[] = {
        {LIBUSB_SUCCESS, PELKO_OK, PELKO_OK, PELKO_OK},
        {LIBUSB_ERROR_ACCESS, PELKO_ERROR_PERMISSION, PELKO_ERROR_BUSY, PELKO_ERROR_BUSY},
        {LIBUSB_ERROR_NOT_SUPPORTED, PELKO_ERROR_IO, PELKO_ERROR_IO, PELKO_ERROR_PERMISSION},
        {LIBUSB_ERROR_BUSY, PELKO_ERROR_BUSY, PELKO_ERROR_BUSY, PELKO_ERROR_BUSY},
        {LIBUSB_ERROR_NO_DEVICE, PELKO_ERROR_LINK_LOST, PELKO_ERROR_LINK_LOST, PELKO_ERROR_LINK_LOST},
        {LIBUSB_ERROR_PIPE, PELKO_ERROR_STALL, PELKO_ERROR_STALL, PELKO_ERROR_STALL},
        {LIBUSB_ERROR_TIMEOUT, PELKO_ERROR_TIMEOUT, PELKO_ERROR_TIMEOUT, PELKO_ERROR_TIMEOUT},
        {LIBUSB_ERROR_IO, PELKO_ERROR_IO, PELKO_ERROR_IO, PELKO_ERROR_IO},
        {LIBUSB_ERROR_OVERFLOW, PELKO_ERROR_IO, PELKO_ERROR_IO, PELKO_ERROR_IO},
        {LIBUSB_ERROR_NOT_FOUND, PELKO_ERROR_IO, PELKO_ERROR_IO, PELKO_ERROR_IO},
    };
    for (auto c : calls) {
        pelko_status expected = this_system == host_system::linux_system  ? c.on_linux
                                : this_system == host_system::other_posix ? c.on_other_posix
                                                                          : c.on_windows;
        EXPECT_EQ(pelko_status_from_libusb(c.libusb_result), expected) << c.libusb_result;
    }

    struct {
        int transfer_status;
        pelko_status expected;
    } transfers[] = {
        {LIBUSB_TRANSFER_COMPLETED, PELKO_OK},       {LIBUSB_TRANSFER_NO_DEVICE, PELKO_ERROR_LINK_LOST},
        {LIBUSB_TRANSFER_STALL, PELKO_ERROR_STALL},  {LIBUSB_TRANSFER_TIMED_OUT, PELKO_ERROR_TIMEOUT},
        {LIBUSB_TRANSFER_ERROR, PELKO_ERROR_IO},     {LIBUSB_TRANSFER_OVERFLOW, PELKO_ERROR_IO},
        {LIBUSB_TRANSFER_CANCELLED, PELKO_ERROR_IO},
    };
    for (auto c : transfers)
        EXPECT_EQ(pelko_status_from_transfer(c.transfer_status), c.expected) << c.transfer_status;
}
