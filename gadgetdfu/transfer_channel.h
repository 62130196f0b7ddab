// The state that the main thread and the two bulk workers share: the worker control record, the
// firmware channel (one published image descriptor per direction, the download's length and count),
// and one image slot per direction that hands each image descriptor to one thread at a time.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// The endpoint files are opened, reset and closed by the workers unit on the main thread; a worker uses
// one only between enter_endpoint_io and leave_endpoint_io, so none is closed under a transfer.
struct io_thread_args {
    std::atomic<uint32_t> stop; // nonzero: the workers end their run and park
    std::atomic<int> fd_in;     // bulk IN endpoint file (the download worker writes to it)
    std::atomic<int> fd_out;    // bulk OUT endpoint file (the upload worker reads from it)
};

extern io_thread_args thread_args;

// The firmware channel. A descriptor greater than 0 is an open transfer; 0 or less is none.
// fdRFirmware is stored with release and loaded with acquire: a worker that sees a new download also
// sees its readSize and its totalBytesRead of 0.
extern std::atomic<int> fdFirmware;
extern std::atomic<int> fdRFirmware;
extern std::atomic<uint64_t> readSize;       // 0: the whole image
extern std::atomic<uint64_t> totalBytesRead; // bytes read from the image in the current download

// One direction's meeting point between the main thread and its worker. `lock` guards every field and
// each change of the published descriptor, and is never held across an endpoint transfer.
struct image_slot {
    std::mutex lock{};
    std::condition_variable wake{}; // the worker rests here: paused, or (download) no download open
    int held = 0;                   // image descriptor the worker is using; 0: none
    bool retired = false;           // replaced while held: the worker closes it on release, withdraws nothing
    bool in_endpoint_io = false;    // the worker is in, or about to enter, a transfer on its endpoint file
    bool in_storage_io = false;     // the worker is reading, writing, flushing or closing an image
    bool paused = false;            // the worker rests before its next endpoint transfer until cleared
    bool parked = false;            // the worker waits for its next start (or for quit)
    bool quit = false;              // the worker thread is to end instead of waiting for a start
    unsigned starts = 0;            // starts of this worker so far; it runs once for each
    unsigned taken = 0;             // starts the worker has taken
    unsigned opened = 0;            // transfers published so far: names the current one
    unsigned rested_after = 0;      // `opened` when the worker last went to rest on `wake` with nothing
                                    // to do: once equal, it has seen the latest (tests wait on it)
    bool alive = false;             // the worker thread has not ended
    pthread_t worker = {};          // the thread to interrupt while `alive`
    std::atomic<int>* published = nullptr; // fdFirmware or fdRFirmware
};

extern image_slot upload_slot;
extern image_slot download_slot;

// The pause between two failed attempts of write_all (200 ms); tests shorten it.
extern useconds_t write_retry_pause_us;

// Writes `length` bytes, retrying failed writes (101 failures at most). Returns `length`, 0 for a
// length of 0 or less, or -1 when it gives up. An interrupted write or pause, or a failure while stop
// is raised, gives up at once: the daemon interrupts a worker only to stop or pause it, or to take
// its transfer away.
ssize_t write_all(int fd, const uint8_t* buffer, ssize_t length, const char* description);
// One attempt of write_all, with its two progress lines: the count written or -1 (errno kept).
ssize_t write_once(int fd, const uint8_t* buffer, ssize_t length, const char* description);

// Main thread, ORLIX_WRITE_FIRMWARE: replaces a published upload (with its log line), opens the image
// for writing at position 0 and publishes the result in fdFirmware. Returns once the worker's next
// read is made for the new upload; a chunk it already read still goes to the image it was read for.
void open_upload();

// Main thread, ORLIX_READ_FIRMWARE: replaces a published download, opens the image for reading and
// publishes totalBytesRead = 0, readSize = `length`, then fdRFirmware, with their log lines. Returns
// once the worker has let go of a replaced download, or while it waits on the storage for it: none of
// its data reaches the host afterwards.
void open_download(uint64_t length);

// Worker side. Parks the worker until the main thread starts it (again); false when its thread is to
// end.
bool begin_run(image_slot& slot);
// The worker has logged the end of its run: it parks now.
void end_run(image_slot& slot);
// The worker thread's last call.
void end_worker(image_slot& slot);

// Brackets a call on an image that may wait on the storage: the main thread never waits for it.
void enter_storage_io(image_slot& slot);
void leave_storage_io(image_slot& slot);

// Waits while the slot is paused and returns false when stop is raised or the held image was
// retired; otherwise marks the worker as inside an endpoint transfer and returns true. Only between
// this and leave_endpoint_io does a worker use its endpoint file.
bool enter_endpoint_io(image_slot& slot);
// The same without waiting, and for a retired image as well: false while paused or stopped.
bool try_enter_endpoint_io(image_slot& slot);
void leave_endpoint_io(image_slot& slot);

// Takes the published upload descriptor into `held`; 0 when none is published. `*upload` names it
// (upload_slot.opened when taken).
int take_upload(unsigned* upload);

// The download a chunk belongs to, taken at the start of the chunk.
struct download_chunk {
    int fd;
    unsigned download; // download_slot.opened when it was taken: which download this is
    uint64_t read_size;
    uint64_t bytes_read; // totalBytesRead when the chunk was taken
};

// Waits until a download is published (and the slot not paused), then takes it. False when stop is
// raised.
bool take_download(download_chunk* chunk);

// True if the held download is still the published one; then adds `n` bytes read, if positive, to
// totalBytesRead and returns the new total in `*total`. False: the download was replaced and the
// chunk must not be sent.
bool count_download_chunk(ssize_t n, uint64_t* total);

// Lets go of the held descriptor. `withdraw`: the transfer ended, so the image is closed and, unless
// it was replaced, 0 is published. A retired descriptor is closed in any case. An upload image is
// flushed to storage (fsync) before it is closed.
void release_image(image_slot& slot, bool withdraw);

// Upload worker, in place of leave_endpoint_io after the daemon itself interrupted a read (a pause or
// a stop): the kernel may have dropped data of the host's that the read had already taken, so the
// held upload, unless it was replaced meanwhile, ends with its log line and is withdrawn before the
// main thread learns that the read is over; the host's verification then fails instead of finding a
// shifted image. Lets go of the held descriptor either way.
void leave_interrupted_read();

// Main thread. What a worker must do before interrupt_worker stops interrupting it.
enum worker_ack {
    LEFT_ENDPOINT_IO, // is not inside an endpoint transfer
    LEFT_STALE_IO,    // is not inside an endpoint transfer on behalf of an image (or of no
                      // image) other than the published one
    RELEASED_RETIRED, // has let go of a retired image, or is busy with its storage
    AT_REST,          // is parked or busy with its storage, and not inside an endpoint transfer
};

// Makes the worker's blocked endpoint transfer return (EINTR), again every millisecond, until it
// acknowledges. Returns at once when nothing is pending.
void interrupt_worker(image_slot& slot, worker_ack until);

// The alignment of the workers' buffers: a page on every board this runs on.
inline constexpr size_t PAGE_SIZE_ALIGNMENT = 4096;

// Start-up, once: transparent huge pages never back the daemon's memory, so that its resident memory
// is what it touches. A 2 MiB page would otherwise back a worker's buffers, or a thread's stack that
// happens to end on a 2 MiB boundary on its first touch.
void use_small_pages_only();

// Installs the handler of the signal that interrupt_worker sends (without SA_RESTART).
void install_worker_interrupt();
// Blocks that signal in the calling thread (the main thread, at start-up, before any other thread
// exists), so a signal from outside cuts none of the main thread's waits: only a worker takes it.
void block_worker_interrupt();
// Thread attributes for a worker: every signal blocked but the worker's own (its storage helper
// inherits the mask).
void init_worker_thread_attr(pthread_attr_t* attr);
