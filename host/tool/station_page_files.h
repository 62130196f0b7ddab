// The files of the station's page (host/tool/page), built into the binary by page/embed.cmake.
#pragma once

#include <cstddef>

struct page_file {
    const char* path; // "/station.html"
    const char* type; // its media type
    const unsigned char* bytes;
    size_t size;
};

extern const page_file station_page_files[];
extern const size_t station_page_file_count;
