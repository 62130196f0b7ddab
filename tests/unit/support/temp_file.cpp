/*
 * Creates temporary files and directories under random names, and reads and writes whole files.
 * new_temp_path proposes names while a callback does the creating, so files and directories share
 * one retry loop. The text functions go through the byte versions, whose binary mode keeps line
 * ends untranslated.
 */
#include "temp_file.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

namespace {

// A path in the temporary directory that nothing holds yet, made by create (true once it made it).
template <typename Create> std::string new_temp_path(Create create) {
    std::error_code error;
    std::filesystem::path directory = std::filesystem::temp_directory_path(error);
    if (error) return "";
    static std::random_device seed;
    std::mt19937 generator(seed());
    // Any failed creation, not just a taken name, leads to another random name, until 100 failures
    // give an empty path.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = (directory / ("pelko-test-" + std::to_string(generator()))).string();
        if (create(path)) return path;
    }
    return "";
}

} // namespace

std::string temp_file_with(const std::string& content) {
    return new_temp_path(
        [&](const std::string& path) { return !std::filesystem::exists(path) && write_file(path, content); });
}

temp_dir::temp_dir() {
    path = new_temp_path([](const std::string& candidate) {
        std::error_code error;
        // False for a directory that already exists, so one made by someone else is not adopted
        // and later deleted.
        return std::filesystem::create_directory(candidate, error);
    });
}

temp_dir::~temp_dir() {
    std::error_code error;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!path.empty()) std::filesystem::remove_all(path, error);
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, const std::vector<uint8_t>& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    // Flushing first lets errors still hidden by buffering, such as a full disk, show in the
    // result.
    return bool(out.flush());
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
    // The standard fixes the output of mt19937, so a seed gives the same bytes with any library.
    std::mt19937 generator(seed);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(generator());
    return bytes;
}
