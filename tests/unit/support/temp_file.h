// Temporary files and directories for tests, and whole-file reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Creates a file in the temporary directory ($TMPDIR, /tmp) holding `content` and returns its path;
// empty on failure. The caller removes it.
std::string temp_file_with(const std::string& content = "");

// A directory in the temporary directory, removed with all it holds when the object goes.
struct temp_dir {
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string path; // empty when it could not be made
};

// The whole file; empty when it does not open.
std::vector<uint8_t> read_file(const std::string& path);
// Replaces the file's content (creating it); false on failure.
bool write_file(const std::string& path, const std::vector<uint8_t>& content);
// The same for text.
std::string read_text(const std::string& path);
bool write_file(const std::string& path, const std::string& text);
// `size` bytes from a generator seeded with `seed`.
std::vector<uint8_t> random_bytes(size_t size, unsigned seed);
