#include "platform.h"

#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <libusb.h>

namespace {

// _O_NOINHERIT: not inherited by programs that a library may start; _O_BINARY: no line-end translation.
constexpr int common_flags = _O_BINARY | _O_NOINHERIT;

// A Win32 failure as the C library's errno, for the messages made with strerror.
void set_errno_from(DWORD error) {
    switch (error) {
    case ERROR_HANDLE_EOF:
        errno = 0;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    case ERROR_ACCESS_DENIED:
        errno = EACCES;
        break;
    default:
        errno = EIO;
    }
}

std::atomic<void (*)(int)> stop_handler{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
    void (*on_stop)(int) = stop_handler.load();
    if (!on_stop) return FALSE;
    on_stop(event == CTRL_C_EVENT ? SIGINT : SIGTERM);
    return TRUE;
}

} // namespace

bool platform_file_stamp(int fd, file_stamp* stamp) {
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    FILE_BASIC_INFO times;
    LARGE_INTEGER size;
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &times, sizeof times) ||
        !GetFileSizeEx(handle, &size)) {
        set_errno_from(GetLastError());
        return false;
    }
    // Windows counts 100 ns steps since 1601; only equality matters here.
    *stamp = {uint64_t(size.QuadPart), times.ChangeTime.QuadPart * 100, times.LastWriteTime.QuadPart * 100};
    return true;
}

int platform_open_read(const std::string& path) {
    return _open(path.c_str(), _O_RDONLY | common_flags);
}

int platform_open_write(const std::string& path, bool append) {
    return _open(path.c_str(), _O_WRONLY | _O_CREAT | common_flags | (append ? _O_APPEND : _O_TRUNC),
                 _S_IREAD | _S_IWRITE);
}

int platform_open_spool(std::string* directory) {
    char buffer[MAX_PATH + 1];
    DWORD length = GetTempPathA(sizeof buffer, buffer);
    if (length == 0 || length > MAX_PATH) {
        set_errno_from(GetLastError());
        *directory = "the temporary directory";
        return -1;
    }
    *directory = std::string(buffer, length);
    // _O_TEMPORARY: Windows deletes the file when its last handle closes, also when the process dies.
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = *directory + "pelkodfu-image-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(serial++) + ".tmp";
        int fd =
            _open(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_TEMPORARY | _O_SHORT_LIVED | common_flags,
                  _S_IREAD | _S_IWRITE);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

ssize_t platform_read_at(int fd, void* buffer, size_t length, uint64_t offset) {
    // ReadFile at an explicit offset: one call per read, so threads sharing the descriptor do not race
    // on a seek.
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    OVERLAPPED at{};
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD got = 0;
    DWORD asked = length > 0x40000000 ? 0x40000000 : DWORD(length);
    if (ReadFile(handle, buffer, asked, &got, &at)) return ssize_t(got);
    DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) return 0;
    set_errno_from(error);
    return -1;
}

bool platform_flush(int fd) {
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (GetFileType(handle) != FILE_TYPE_DISK || FlushFileBuffers(handle)) return true;
    set_errno_from(GetLastError());
    return false;
}

int64_t platform_seek_region(int fd, int64_t at, bool to_data) {
    struct _stat64 info;
    if (_fstat64(fd, &info) != 0) return -1;
    if (at >= info.st_size) {
        errno = ENXIO;
        return -1;
    }
    return to_data ? at : int64_t(info.st_size);
}

bool platform_is_terminal(int fd) {
    // The C library's isatty is also true for NUL; a console is what has a console mode.
    DWORD mode;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &mode) != 0;
}

bool platform_terminal_takes_cursor_movement(int fd) {
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode;
    return GetConsoleMode(console, &mode) &&
           SetConsoleMode(console, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

unsigned platform_terminal_columns(int fd) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &info)) return 0;
    return unsigned(info.srWindow.Right - info.srWindow.Left + 1);
}

void platform_binary_stream(int fd) {
    _setmode(fd, _O_BINARY);
}

void platform_exit_at_once(const char* message, int exit_code) {
    int written = _write(2, message, unsigned(strlen(message)));
    (void)written; // nothing is left to tell it to
    _exit(exit_code);
}

void platform_catch_interruptions(void (*on_stop)(int signal)) {
    stop_handler.store(on_stop);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

std::string platform_host_name() {
    char name[256] = {};
    DWORD size = sizeof name;
    return GetComputerNameExA(ComputerNameDnsHostname, name, &size) ? std::string(name, size) : "";
}

bool platform_journal_send(std::vector<std::string>, std::string* failure) {
    *failure = "Windows has no systemd journal";
    return false;
}

bool platform_journal_ready(std::string* failure, const char*) {
    *failure = "Windows has no systemd journal";
    return false;
}

void platform_catch_resizes(void (*)(int)) {}

std::string platform_usb_device_directory() {
    return "";
}

int platform_usb_error(int libusb_error) {
    // WinUSB lets one program open a device at a time: the next one is refused access. A board that no
    // driver is bound to cannot be opened at all.
    if (libusb_error == LIBUSB_ERROR_ACCESS) return LIBUSB_ERROR_BUSY;
    if (libusb_error == LIBUSB_ERROR_NOT_SUPPORTED) return LIBUSB_ERROR_ACCESS;
    return libusb_error;
}

const char* platform_access_sentence(pelko_status status) {
    if (status == PELKO_ERROR_PERMISSION)
        return "Windows has no driver bound to the board: the board asks for WinUSB itself, which Windows "
               "8 and later bind on first plug; re-plug it, and if Device Manager still shows it without "
               "a driver, choose WinUSB for it there (Update driver).";
    if (status == PELKO_ERROR_BUSY)
        return "The board is open in another program (Windows lets one program at a time open it): close "
               "the other program or pelkodfu, then run pelkodfu again.";
    return nullptr;
}
