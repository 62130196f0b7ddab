#include "probes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "board_paths.h"
#include "pelko_protocol.h"

static const char lifeTimeEstTypA[] = "eMMC Life Time Estimation A [EXT_CSD_DEVICE_LIFE_TIME_EST_TYP_A]: ";
static const char lifeTimeEstTypB[] = "eMMC Life Time Estimation B [EXT_CSD_DEVICE_LIFE_TIME_EST_TYP_B]: ";
static const char preEolInfo[] = "eMMC Pre EOL information [EXT_CSD_PRE_EOL_INFO]: ";

static FILE* start_command(const char* command_line) {
    FILE* pipe = popen(command_line, "r");
    if (!pipe) fprintf(stderr, "Failed to run command\n");
    return pipe;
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
    FILE* pipe = start_command(board_paths.emmc_command);
    if (!pipe) {
        buffer[0] = 0;
        return 1;
    }
    size_t n = 0;
    char line[100];
    // The whole output is read, so the command never blocks on a full pipe; values past the payload
    // area are cut off there.
    while (fgets(line, sizeof line, pipe)) {
        size_t length;
        const char* value = emmc_value(line, &length);
        if (!value) continue;
        if (length > PELKO_EMMC_TEXT_MAX - n) length = PELKO_EMMC_TEXT_MAX - n;
        memcpy(buffer + n, value, length);
        n += length;
    }
    buffer[n] = 0;
    pclose(pipe);
    return n + 1;
}

void read_serial(char* buffer) {
    FILE* pipe = start_command(board_paths.bridge_serial_command);
    if (!pipe) return;
    size_t count = 0;
    while (count < PELKO_SERIAL_BYTES) {
        size_t received = fread(buffer + count, 1, PELKO_SERIAL_BYTES - count, pipe);
        if (received == 0) break;
        count += received;
    }
    pclose(pipe);
}

void set_led_ring(const char* led_command, char* result, int size) {
    const size_t wanted = size > 0 ? static_cast<size_t>(size) : 0;
    char command[256];
    snprintf(command, 255, board_paths.bridge_led_command, led_command);
    FILE* pipe = start_command(command);
    if (!pipe) {
        snprintf(result, wanted, "Failed to run command");
        return;
    }
    size_t offset = 0;
    char output[1035];
    while (fgets(output, sizeof output, pipe)) {
        if (offset < wanted) strncpy(result + offset, output, wanted - offset);
        offset += strlen(output);
    }
    pclose(pipe);
}
