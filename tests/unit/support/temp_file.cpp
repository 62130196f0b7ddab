#include "temp_file.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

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

temp_dir::temp_dir() {
    char name[] = "/tmp/pelko-test-XXXXXX";
    if (mkdtemp(name)) path = name;
}

temp_dir::~temp_dir() {
    if (path.empty()) return;
    nftw(
        path.c_str(), [](const char* entry, const struct stat*, int, FTW*) { return remove(entry); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> content;
    int fd = open(path.c_str(), O_RDONLY);
    uint8_t chunk[65536];
    for (ssize_t n; fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0;)
        content.insert(content.end(), chunk, chunk + n);
    if (fd >= 0) close(fd);
    return content;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    return written;
}

std::string read_text(const std::string& path) {
    std::vector<uint8_t> content = read_file(path);
    return std::string(content.begin(), content.end());
}

bool write_file(const std::string& path, const std::string& text) {
    return write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> random_bytes(size_t size, unsigned seed) {
    std::vector<uint8_t> bytes(size);
    std::mt19937 generator(seed);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(generator());
    return bytes;
}
