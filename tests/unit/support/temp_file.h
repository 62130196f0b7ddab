// Temporary files for tests that point the daemon's fixed paths elsewhere.
#pragma once

#include <string>

// Creates a file under /tmp holding `content` and returns its path; empty on failure. The caller
// unlinks it.
std::string temp_file_with(const std::string& content = "");
