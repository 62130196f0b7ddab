#include "startup.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board_paths.h"
#include "descriptors.h"
#include "event_loop.h"
#include "image_slot.h"
#include "pelko_protocol.h"
#include "termination.h"
#include "worker_signals.h"
#include "workers.h"

char sernum[17];

static constexpr size_t SOC_SERIAL_LENGTH = sizeof sernum - 1;
static constexpr size_t USB_SERIAL_LENGTH = 8;
static constexpr int CPUINFO_LINE_LIMIT = 300;
static const char needle[] = "Serial\t\t: ";

// Copies the serial value that starts at `value` into `serial`: it ends at the line break (or the
// end of what was read), trailing blanks and CR are dropped, and at most 16 characters are kept.
static void take_serial_value(const char* value, char* serial) {
    size_t length = strcspn(value, "\n");
    while (length > 0 && strchr(" \t\r", value[length - 1]))
        length--;
    if (length > SOC_SERIAL_LENGTH) length = SOC_SERIAL_LENGTH;
    memset(serial, 0, SOC_SERIAL_LENGTH + 1);
    memcpy(serial, value, length);
}

int GrabSocSerial(char* serial) {
    FILE* cpuinfo = fopen(board_paths.cpuinfo, "r");
    if (cpuinfo) {
        char line[CPUINFO_LINE_LIMIT];
        while (fgets(line, sizeof line, cpuinfo)) {
            const char* found = strstr(line, needle);
            if (!found) continue;
            take_serial_value(found + strlen(needle), serial);
            fclose(cpuinfo);
            return 0;
        }
        int read_errno = errno;
        fclose(cpuinfo);
        errno = read_errno;
    }
    fprintf(stderr, "Unable to open %s (%m)\n Aborting \n", board_paths.cpuinfo);
    return -1;
}

const char* usb_serial_text(const char* serial) {
    size_t length = strlen(serial);
    return length > USB_SERIAL_LENGTH ? serial + length - USB_SERIAL_LENGTH : serial;
}

int open_controller(uint16_t* product_id) {
    int fd = open(board_paths.controller_primary, O_RDWR | O_SYNC);
    if (fd > 0) {
        *product_id = PELKO_PRODUCT_ID_1000480000;
        return fd;
    }
    fd = open(board_paths.controller_secondary, O_RDWR | O_SYNC);
    if (fd > 0) {
        *product_id = PELKO_PRODUCT_ID_FE980000;
        return fd;
    }
    fprintf(stderr, "Unable to open %s and %s (%m)\n", board_paths.controller_primary,
            board_paths.controller_secondary);
    fprintf(stderr, "Did you forget to execute this:\nmkdir /dev/gadget ; mount -t gadgetfs gadgetfs "
                    "/dev/gadget\n?\n");
    return -1;
}

// Transparent huge pages never back the daemon's memory, so that its resident memory is what it
// touches. A 2 MiB page would otherwise back a worker's buffers, or a thread's stack that happens to
// end on a 2 MiB boundary on its first touch.
static void use_small_pages_only() {
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
}

int run_gadget() {
    // Whole lines reach a journal or a pipe as they are logged.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    block_worker_interrupt();
    take_termination_in_event_wait();
    use_small_pages_only();
    puts("wug Vv1.4");
    if (GrabSocSerial(sernum) != 0) return 2;
    set_serial_string(usb_serial_text(sernum));
    printf(" SOC Serial number [%s] \n", sernum);

    uint16_t product_id = 0;
    int fd = open_controller(&product_id);
    if (fd < 0) return 1;

    init_endpoint_descriptors();
    uint8_t record[EP0_CONFIG_RECORD_SIZE];
    size_t size = compose_ep0_config_record(record, product_id);
    if (!write_config_record(fd, record, size)) {
        close(fd);
        return 255;
    }
    puts("ep0 configured");
    // Events are read only when poll reports them; a read that would wait belongs to a request the
    // host cut off and must not hold up the loop.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    handle_ep0(fd);
    if (termination_requested()) {
        // The host's data stops being taken first: a host that goes on sending would otherwise keep a
        // received chunk waiting for the writer until the time runs out, and it would be lost.
        stop_workers();
        finish_storing_upload("ending");
    }
    // Workers blocked on an endpoint could hold up the close of the controller file.
    end_workers();
    close(fd);
    if (termination_requested()) end_by_termination();
    return 255;
}
