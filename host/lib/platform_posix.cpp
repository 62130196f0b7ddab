#include "platform.h"

// Linux, unless the build asks for what every other POSIX system (macOS) gets: PELKO_GENERIC_POSIX
// builds that branch on Linux, so that it is compiled and tested here too.
#if defined(__linux__) && !defined(PELKO_GENERIC_POSIX)
#define PELKO_LINUX 1
#else
#define PELKO_LINUX 0
#endif

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <libusb.h>

#if PELKO_LINUX
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <systemd/sd-journal.h>
#endif

namespace {

// Descriptors not inherited by programs that a library may start.
void close_on_exec(int fd) {
    if (fd >= 0) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

} // namespace

bool platform_file_stamp(int fd, file_stamp* stamp) {
    struct stat info;
    if (fstat(fd, &info) != 0) return false;
#ifdef __APPLE__
    const timespec changed = info.st_ctimespec, modified = info.st_mtimespec;
#else
    const timespec changed = info.st_ctim, modified = info.st_mtim;
#endif
    auto ns = [](timespec t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    *stamp = {uint64_t(info.st_size), ns(changed), ns(modified)};
    return true;
}

int platform_open_read(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int platform_open_write(const std::string& path, bool append) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
}

int platform_open_spool(std::string* directory) {
    const char* tmpdir = getenv("TMPDIR");
    *directory = tmpdir && *tmpdir ? tmpdir : "/tmp";
#if PELKO_LINUX
    // An unnamed file: nothing to remove, ever.
    int fd = open(directory->c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    // File systems without O_TMPFILE: a named file, unlinked at once.
    std::string path = *directory + "/pelkodfu-image-XXXXXX";
    int named = mkstemp(path.data());
    if (named < 0) return -1;
    close_on_exec(named);
    unlink(path.c_str());
    return named;
}

ssize_t platform_read_at(int fd, void* buffer, size_t length, uint64_t offset) {
    return pread(fd, buffer, length, off_t(offset));
}

bool platform_flush(int fd) {
#if PELKO_LINUX
    if (fdatasync(fd) == 0) return true;
#elif defined(F_FULLFSYNC)
    // macOS's fsync leaves the data in the drive's cache; F_FULLFSYNC asks the drive to write it, and
    // file systems that cannot answer it get the plain fsync.
    if (fcntl(fd, F_FULLFSYNC) == 0 || fsync(fd) == 0) return true;
#else
    if (fsync(fd) == 0) return true;
#endif
    return errno == EINVAL || errno == ENOTSUP || errno == ENOTTY;
}

int64_t platform_seek_region(int fd, int64_t at, bool to_data) {
#ifdef SEEK_DATA
    return lseek(fd, off_t(at), to_data ? SEEK_DATA : SEEK_HOLE);
#else
    struct stat info;
    if (fstat(fd, &info) != 0) return -1;
    if (at >= info.st_size) {
        errno = ENXIO;
        return -1;
    }
    return to_data ? at : int64_t(info.st_size);
#endif
}

bool platform_is_terminal(int fd) {
    return isatty(fd) != 0;
}

bool platform_terminal_takes_cursor_movement(int fd) {
    const char* term = getenv("TERM");
    return isatty(fd) && term && *term && strcmp(term, "dumb") != 0;
}

unsigned platform_terminal_columns(int fd) {
    winsize size{};
    return ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

void platform_binary_stream(int) {}

void platform_catch_interruptions(void (*on_stop)(int signal)) {
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void platform_exit_at_once(const char* message, int exit_code) {
    ssize_t written = write(STDERR_FILENO, message, strlen(message));
    (void)written; // nothing is left to tell it to
    _exit(exit_code);
}

std::string platform_host_name() {
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 ? name : "";
}

bool platform_journal_send(std::vector<std::string> fields, std::string* failure) {
#if PELKO_LINUX
    std::vector<iovec> parts;
    for (std::string& field : fields)
        parts.push_back({field.data(), field.size()});
    int error = sd_journal_sendv(parts.data(), int(parts.size()));
    if (error == 0) return true;
    *failure = strerror(-error);
#else
    (void)fields;
    *failure = "this system has no systemd journal";
#endif
    return false;
}

bool platform_journal_ready(std::string* failure, const char* socket_path) {
#if PELKO_LINUX
    const char* path = socket_path ? socket_path : "/run/systemd/journal/socket";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path) {
        *failure = std::string("the journal's socket path is too long: ") + path;
        return false;
    }
    strcpy(address.sun_path, path);
    // A datagram socket connects only where journald listens.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ready = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!ready)
        *failure = std::string("no systemd journal runs here (") + path + ": " + strerror(errno) + ")";
    if (fd >= 0) close(fd);
    return ready;
#else
    (void)socket_path;
    *failure = "this system has no systemd journal";
    return false;
#endif
}

void platform_catch_resizes(void (*on_resize)(int signal)) {
    // Every resize counts; the calls it lands in go on.
    struct sigaction resize {};
    resize.sa_handler = on_resize;
    sigemptyset(&resize.sa_mask);
    resize.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &resize, nullptr);
}

std::string platform_usb_device_directory() {
    return PELKO_LINUX ? "/sys/bus/usb/devices" : "";
}

int platform_usb_error(int libusb_error) {
    // macOS refuses a board that another program claimed as an access error; it has no device
    // permissions to refuse otherwise.
    if (!PELKO_LINUX && libusb_error == LIBUSB_ERROR_ACCESS) return LIBUSB_ERROR_BUSY;
    return libusb_error;
}

const char* platform_access_sentence(pelko_status) {
    return nullptr;
}
