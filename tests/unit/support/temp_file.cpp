#include "temp_file.h"

#include <unistd.h>

#include <cstdlib>

std::string temp_file_with(const std::string& content) {
    char path[] = "/tmp/pelko-test-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    if (!written) {
        unlink(path);
        return "";
    }
    return path;
}
