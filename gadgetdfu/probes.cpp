#include "probes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "board_paths.h"
#include "bounded_command.h"
#include "pelko_protocol.h"

static const char lifeTimeEstTypA[] = "eMMC Life Time Estimation A [EXT_CSD_DEVICE_LIFE_TIME_EST_TYP_A]: ";
static const char lifeTimeEstTypB[] = "eMMC Life Time Estimation B [EXT_CSD_DEVICE_LIFE_TIME_EST_TYP_B]: ";
static const char preEolInfo[] = "eMMC Pre EOL information [EXT_CSD_PRE_EOL_INFO]: ";

// The output a probe looks at: far more than its tools print (the filtered register dump is a few
// KiB). Output beyond it is read and dropped.
static constexpr size_t PROBE_OUTPUT_BYTES = 65536;

// Runs a probe's command within the probes' time limit; the number of output bytes stored, or -1
// (logged) when it cannot start or does not end in time.
static ssize_t run_probe_command(const char* command_line, char* output, size_t capacity) {
    ssize_t length = run_bounded_command(command_line, board_paths.probe_limit_ms, output, capacity);
    if (length < 0) fprintf(stderr, "Failed to run command\n");
    return length;
}

// Cuts `output` into pieces as a line reader with a `piece_size`-byte buffer reads it: a line with
// its newline, or piece_size - 1 characters of a longer one. Stores the piece at `*position`
// NUL-terminated into `piece` and moves past it; false at the end of the output.
static bool next_piece(const char* output, size_t length, size_t* position, char* piece, size_t piece_size) {
    if (*position >= length) return false;
    const size_t most = std::min(length - *position, piece_size - 1);
    const char* start = output + *position;
    const char* newline = static_cast<const char*>(memchr(start, '\n', most));
    const size_t size = newline ? static_cast<size_t>(newline - start) + 1 : most;
    memcpy(piece, start, size);
    piece[size] = 0;
    *position += size;
    return true;
}

void get_eMMC_size(char* buff) {
    int fd = open(board_paths.mmc_device, O_RDONLY);
    if (fd < 0) {
        printf("get_eMMC_size: error opening [%s] err[%d]\n", board_paths.mmc_device, -1);
        strcpy(buff, "-1");
        return;
    }
    uint64_t size = 0;
    if (ioctl(fd, BLKGETSIZE64, &size) < 0)
        strcpy(buff, "-2");
    else
        snprintf(buff, PELKO_FLASHSIZE_FIELD, "%llu", static_cast<unsigned long long>(size));
    close(fd);
}

int image_flash_size(int image, uint64_t* size) {
    struct stat image_stat;
    if (fstat(image, &image_stat) != 0) return errno;
    if (S_ISBLK(image_stat.st_mode)) return ioctl(image, BLKGETSIZE64, size) == 0 ? 0 : errno;
    int card = open(board_paths.mmc_device, O_RDONLY | O_CLOEXEC);
    if (card < 0) return errno;
    int error = ioctl(card, BLKGETSIZE64, size) == 0 ? 0 : errno;
    close(card);
    return error;
}

// The value a health line carries: what follows its prefix, less the line's last character (its
// newline). Returns its start and stores its length; nullptr for a line without a value.
static const char* emmc_value(const char* line, size_t* length) {
    size_t line_length = strlen(line);
    size_t prefix_length = 0;
    if (!strncmp(line, lifeTimeEstTypA, sizeof lifeTimeEstTypA - 1))
        prefix_length = sizeof lifeTimeEstTypA - 1;
    else if (!strncmp(line, lifeTimeEstTypB, sizeof lifeTimeEstTypB - 1))
        prefix_length = sizeof lifeTimeEstTypB - 1;
    else if (!strncmp(line, preEolInfo, sizeof preEolInfo - 1))
        prefix_length = sizeof preEolInfo - 1;
    else
        return nullptr;
    // A prefix that ends the output has no newline after it, and no value.
    *length = line_length > prefix_length ? line_length - prefix_length - 1 : 0;
    return line + prefix_length;
}

size_t get_eMMC_properties(char* buffer) {
    char output[PROBE_OUTPUT_BYTES];
    const ssize_t output_length = run_probe_command(board_paths.emmc_command, output, sizeof output);
    size_t n = 0;
    char line[100];
    // Values past the payload area are cut off there.
    for (size_t position = 0; output_length > 0 && next_piece(output, static_cast<size_t>(output_length),
                                                              &position, line, sizeof line);) {
        size_t length;
        const char* value = emmc_value(line, &length);
        if (!value) continue;
        if (length > PELKO_EMMC_TEXT_MAX - n) length = PELKO_EMMC_TEXT_MAX - n;
        memcpy(buffer + n, value, length);
        n += length;
    }
    buffer[n] = 0;
    return n + 1;
}

void read_serial(char* buffer) {
    char serial[PELKO_SERIAL_BYTES];
    const ssize_t length = run_probe_command(board_paths.bridge_serial_command, serial, sizeof serial);
    // A command that fails leaves the buffer as it was, even after printing part of the serial.
    if (length > 0) memcpy(buffer, serial, static_cast<size_t>(length));
}

void set_led_ring(const char* led_command, char* result, int size) {
    const size_t wanted = size > 0 ? static_cast<size_t>(size) : 0;
    char command[256];
    snprintf(command, 255, board_paths.bridge_led_command, led_command);
    char output[PROBE_OUTPUT_BYTES];
    const ssize_t output_length = run_probe_command(command, output, sizeof output);
    if (output_length < 0) {
        snprintf(result, wanted, "Failed to run command");
        return;
    }
    size_t offset = 0;
    char piece[1035];
    for (size_t position = 0;
         next_piece(output, static_cast<size_t>(output_length), &position, piece, sizeof piece);) {
        if (offset < wanted) strncpy(result + offset, piece, wanted - offset);
        offset += strlen(piece);
    }
}
