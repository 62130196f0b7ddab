// The hand-over of each direction's image descriptor between the main thread and its worker: one
// image slot per direction, which names what the worker is doing (its phase) and what the main thread
// asks of it, and gives each published descriptor to one thread at a time. Owns the two slots.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// What the worker is doing. The main thread waits for a worker only outside its storage calls.
enum worker_phase {
    WORKER_ABSENT,      // no worker thread: never made, or ended
    WORKER_PARKED,      // waits for its next start (or for quit)
    WORKER_RUNNING,     // runs its transfers, outside the calls below
    WORKER_ENDPOINT_IO, // in, or about to enter, a transfer on its endpoint file
    WORKER_STORAGE_IO,  // reading, writing, flushing or closing an image
    WORKER_DRAINING,    // upload: its image ended (the host's zero-length packet) and waits, as
                        // storage work, until every chunk received for it is stored
};

// One direction's meeting point between the main thread and its worker. `lock` guards every field and
// each change of the published descriptor, and is never held across an endpoint transfer.
struct image_slot {
    std::mutex lock{};
    std::condition_variable wake{}; // the worker rests here: paused, or (download) no download open
    worker_phase phase = WORKER_ABSENT;
    int held = 0;              // image descriptor the worker is using; 0: none
    bool retired = false;      // replaced while held: the worker closes it on release, withdraws nothing
    bool paused = false;       // the worker rests before its next endpoint transfer until cleared
    bool quit = false;         // the worker thread is to end instead of waiting for a start
    unsigned starts = 0;       // starts of this worker so far; it runs once for each
    unsigned taken = 0;        // starts the worker has taken
    unsigned opened = 0;       // transfers published so far: names the current one
    unsigned rested_after = 0; // `opened` when the worker last went to rest on `wake` with nothing
                               // to do: once equal, it has seen the latest (tests wait on it)
    unsigned unstored = 0;     // upload: chunks received and not yet stored and flushed (nor given up)
    bool sparse = false;       // upload: the published upload's stream is extents (ORLIX_WRITE_SPARSE)
    bool named = false;        // upload, sparse: they are a range list's (ORLIX_NAME_RANGES)
    uint64_t flash_size = 0;   // upload, sparse: no extent may end past it
    pthread_t worker = {};     // the thread to interrupt while it is not WORKER_ABSENT
    std::atomic<int>* published = nullptr; // fdFirmware or fdRFirmware
};

extern image_slot upload_slot;
extern image_slot download_slot;

enum class upload_kind : uint8_t {
    plain,        // ORLIX_WRITE_FIRMWARE
    sparse,       // ORLIX_WRITE_SPARSE
    named_ranges, // ORLIX_NAME_RANGES: a range list, which writes nothing
};

// Main thread: replaces a published upload (with its log line), opens the image for writing (a range
// list: for reading) at position 0 and publishes the result in fdFirmware. A sparse upload and a range
// list also need the flash size (image_flash_size); without it the image is closed again and the
// upload fails. Returns once the worker's next read is made for the new upload; a chunk it already
// read still goes to the image it was read for.
void open_upload(upload_kind kind = upload_kind::plain);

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

// Brackets a call on an image that may wait on the storage (`work`: WORKER_STORAGE_IO, or
// WORKER_DRAINING): the main thread never waits for it.
void enter_storage_io(image_slot& slot, worker_phase work = WORKER_STORAGE_IO);
void leave_storage_io(image_slot& slot);

// Waits while the slot is paused and returns false when stop is raised or the held image was
// retired; otherwise marks the worker as inside an endpoint transfer and returns true. Only between
// this and leave_endpoint_io does a worker use its endpoint file.
bool enter_endpoint_io(image_slot& slot);
// The same without waiting, and for a retired image as well: false while paused or stopped.
bool try_enter_endpoint_io(image_slot& slot);
void leave_endpoint_io(image_slot& slot);

// Upload worker, in place of leave_endpoint_io after a read of `n` bytes: a chunk of data read for the
// held upload counts as unstored, and a zero-length read of it (the host's end) starts the drain,
// at the moment the read is over.
void leave_upload_read(ssize_t n);
// A chunk counted by leave_upload_read is stored and flushed, or given up.
void count_chunk_stored();
// Data received that waits, held back, to be stored later counts as one more unstored chunk until
// its count_chunk_stored.
void count_chunk_held();

// Waits until every chunk the upload worker has received is stored and flushed (or given up): none
// unstored, no upload draining, and no read for an open upload under way that the host may already
// have ended (one still under way after UPLOAD_READ_GRACE_MS waits for the host). Gives up at
// `deadline_ms` (from the call; -1: none), or once `give_up()`, called every few ms, is true. True
// when all is stored.
bool wait_upload_stored(int deadline_ms, bool (*give_up)());
// A read that the host's last packet ended returns within this time.
inline constexpr int UPLOAD_READ_GRACE_MS = 100;

// Waits until no upload is published nor held by the worker: the last one was let go of after its
// last flush (or none was opened).
void wait_upload_let_go();

// Main thread, before the board goes down or the daemon ends: waits for the upload's received chunks
// to be stored, UPLOAD_STORE_WAIT_MS at most (a card that does not answer must not keep the board up
// or the control endpoint held), and logs a line naming `going_on` when that time runs out.
void finish_storing_upload(const char* going_on);
inline constexpr int UPLOAD_STORE_WAIT_MS = 3000;

// The upload a read is made for, taken before the read.
struct held_upload {
    int fd;          // 0: none published
    unsigned upload; // upload_slot.opened when taken: names it
    bool sparse;     // its stream is extents, which must end within flash_size
    uint64_t flash_size;
    bool named; // a range list's
};

// Takes the published upload descriptor into `held`.
held_upload take_upload();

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
// flushed to storage (fsync) before it is closed. Returns 0, or the errno of that flush or close when
// it failed: what the upload wrote may not be stored.
int release_image(image_slot& slot, bool withdraw);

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
    AT_REST,          // is parked or busy with its storage
};

// Makes the worker's blocked endpoint transfer return (EINTR), again every millisecond, until it
// acknowledges. Returns at once when nothing is pending.
void interrupt_worker(image_slot& slot, worker_ack until);
