/*
 * Walks the file by seeking the next data and then the hole that ends it, handing append_extent
 * one region per pass.
 */
#include "sparse_holes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform.h"

pelko_status find_data_regions(int fd, image_map* map, std::string* detail) {
    struct stat file_stat;
    if (fstat(fd, &file_stat) != 0 || !S_ISREG(file_stat.st_mode)) {
        *detail = "holes: not a regular file";
        return PELKO_ERROR_FILE;
    }
    *map = {};
    map->image_size = static_cast<uint64_t>(file_stat.st_size);
    const off_t saved = lseek(fd, 0, SEEK_CUR);
    pelko_status status = PELKO_OK;
    off_t at = 0;
    while (at < file_stat.st_size) {
        const off_t data = off_t(platform_seek_region(fd, at, true));
        if (data < 0 && errno == ENXIO) break; // only a hole is left
        // Skipped when the data seek failed, so that errno still holds that seek's error for the
        // message.
        const off_t hole = data < 0 ? -1 : off_t(platform_seek_region(fd, data, false));
        if (hole < 0) {
            *detail = std::string("holes: ") + strerror(errno);
            status = PELKO_ERROR_FILE;
            break;
        }
        // A 12288-byte file with data only in bytes 4096 to 8191 gives offset 4096, length 4096.
        append_extent(map, static_cast<uint64_t>(data), static_cast<uint64_t>(hole - data));
        at = hole;
    }
    lseek(fd, saved, SEEK_SET);
    return status;
}
