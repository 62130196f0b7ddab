// The upload worker: reads the host's bulk OUT data and writes it into the published firmware image,
// or drops it while no upload is open. Owns the 1 MiB upload buffer.
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pelko_protocol.h"
#include "transfer_channel.h"
#include "workers.h"

static constexpr size_t UPLOAD_BUFFER_SIZE = PELKO_UPLOAD_CHUNK;
static constexpr suseconds_t SELECT_TIMEOUT_US = 10000;
static constexpr useconds_t READ_ERROR_PAUSE_US = 1000;

alignas(PAGE_SIZE_ALIGNMENT) static uint8_t upload_buffer[UPLOAD_BUFFER_SIZE];

// select on the endpoint file alone, 10 ms at most. A descriptor that an fd_set cannot hold fails
// like select itself.
static int wait_readable(int endpoint) {
    if (endpoint <= 0 || endpoint >= FD_SETSIZE) {
        errno = EBADF;
        return -1;
    }
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(endpoint, &read_set);
    timeval timeout = {0, SELECT_TIMEOUT_US};
    return select(endpoint + 1, &read_set, nullptr, nullptr, &timeout);
}

// Acts on one read of n bytes taken while `image` was the held upload (0: none). Returns true when
// the upload has ended and the image is to be flushed, closed and withdrawn.
static bool store_chunk(int image, ssize_t n) {
    if (image <= 0) {
        puts("No output file, ignore these bytes. Keep reading to empty the buffer.");
        return false;
    }
    if (n < 0) {
        fprintf(stderr, "Read error from usb %d(%m)\n", static_cast<int>(n));
        usleep(READ_ERROR_PAUSE_US);
        return false;
    }
    if (n == 0) {
        puts("RX Thread read 0 bytes from usb");
        return true;
    }
    printf("Read %d bytes from USB\n", static_cast<int>(n));
    printf("RX Thread writing to disk: %d\n", static_cast<int>(n));
    enter_storage_io(upload_slot);
    ssize_t write_res = write_all(image, upload_buffer, n, "to disk");
    printf("RX Thread write to disk done %d\n", static_cast<int>(write_res));
    if (write_res == -1) {
        leave_storage_io(upload_slot);
        fprintf(stderr, "write error\n");
        return true; // what was written is still flushed before the close
    }
    printf("Write status %d (%m)\n", static_cast<int>(write_res));
    int flushed = fsync(image);
    leave_storage_io(upload_slot);
    if (flushed != 0) {
        // The storage refused the data: the upload cannot be trusted any more.
        fprintf(stderr, "Flush to storage failed (%m)\n");
        return true;
    }
    return false;
}

// One run, from a start until stop is raised (or select fails).
static void receive_uploads(io_thread_args* args) {
    while (enter_endpoint_io(upload_slot)) {
        // Taken before the read: data that arrives after a replacement interrupts the read and goes
        // to the new image, data read before it to the old one.
        int image = take_upload();
        int endpoint = args->fd_out.load();
        memset(upload_buffer, 0, sizeof upload_buffer);
        puts("RX Thread waiting for data from usb");
        int ready = wait_readable(endpoint);
        int select_errno = errno;
        printf("RX Thread got data from usb: %d\n", ready);
        if (ready <= 0) {
            leave_endpoint_io(upload_slot);
            release_image(upload_slot, false);
            if (ready == 0 || select_errno == EINTR) continue;
            fprintf(stderr, "rx select error!\n");
            return;
        }
        puts("RX Thread read data from usb");
        ssize_t n = read(endpoint, upload_buffer, sizeof upload_buffer);
        int read_errno = errno;
        printf("RX Thread read data done from usb: %d\n", static_cast<int>(n));
        if (n < 0 && read_errno == EINTR) {
            // The daemon itself cut the read short, and the kernel drops what it had taken.
            leave_interrupted_read();
            continue;
        }
        leave_endpoint_io(upload_slot);
        errno = read_errno;
        release_image(upload_slot, store_chunk(image, n));
    }
}

void* rx_thread(void* arg) {
    io_thread_args* args = static_cast<io_thread_args*>(arg);
    pthread_setname_np(pthread_self(), "pelko-upload");
    advise_small_pages(upload_buffer, sizeof upload_buffer);
    while (begin_run(upload_slot)) {
        fprintf(stderr, "Starting RX thread: %d\n", static_cast<int>(args->stop.load()));
        receive_uploads(args);
        puts("RX Thread exiting");
        fprintf(stderr, " RX Thread exiting\n");
        end_run(upload_slot);
    }
    end_worker(upload_slot);
    return nullptr;
}
