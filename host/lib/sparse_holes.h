// The data regions of a sparse regular file, found with SEEK_DATA and SEEK_HOLE (platform unit): the map of a
// file written with holes and no block map. Used only when the user asks for it, since a file system may
// report data where the image has zeros, never the reverse.
#pragma once

#include <string>

#include "host_status.h"
#include "image_map.h"

// The data regions of the regular file open as `fd` (its offset is left where it was). A file
// system that knows no holes reports the whole file as data.
pelko_status find_data_regions(int fd, image_map* map, std::string* detail);
