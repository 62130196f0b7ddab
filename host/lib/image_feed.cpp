/*
 * Prepares an image either whole or while its bytes are already being used. A feed starts with the
 * size and map taken from the block map and a temporary copy, then one reader thread fills that
 * copy and publishes its progress under the feed's lock. Readers of the image wait for the bytes
 * they need, and await_prepared_image waits for the end to collect the hashes. Stopping sets a
 * flag that the reader sees between chunks, then joins the thread.
 */
#include "image_feed.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

struct image_feed {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t ready = 0; // the image's bytes in the copy so far
    bool finished = false, stopping = false;
    pelko_status status = PELKO_OK;
    std::string detail;
    prepared_image taken; // the reading thread's own image, whole once finished
    std::thread reader;

    ~image_feed() { stop_image_feed(this); }
};

bool image_can_be_fed(const pending_image& pending) {
    const image_source& source = pending.source;
    bool spooled = source.format != image_format::raw || !source.regular_file || pending.android;
    return spooled && !pending.android && !pending.bmap_path.empty();
}

namespace {

void read_on(image_feed* feed, pending_image pending) {
    // Each chunk read is in the copy when the gate is asked for the next one.
    auto gate = [feed](std::string* why) {
        // Publishing here makes the previous chunk usable; after a stop request the error ends the
        // read at the next chunk boundary.
        std::lock_guard<std::mutex> held(feed->lock);
        feed->ready = feed->taken.size;
        feed->changed.notify_all();
        if (!feed->stopping) return PELKO_OK;
        *why = "the image was not read to its end";
        return PELKO_ERROR_INTERRUPTED;
    };
    std::string detail;
    pelko_status status = read_pending_image(&pending, &feed->taken, &detail, gate);
    std::lock_guard<std::mutex> held(feed->lock);
    // Success publishes the full size, so the last chunk needs no later gate call; a failure keeps
    // what was already usable.
    feed->ready = status == PELKO_OK ? feed->taken.size : feed->ready;
    feed->status = status;
    feed->detail = detail;
    feed->finished = true;
    feed->changed.notify_all();
}

} // namespace

pelko_status start_image_feed(pending_image* pending, prepared_image* image, std::string* detail) {
    *image = {.name = pending->source.name, .format = pending->source.format, .spooled = true};
    image->size = pending->bmap.image_size;
    image->map = bmap_image_map(pending->bmap);
    image->map_origin = image_map_origin::bmap;
    image->map_name = pending->bmap_path;
    pelko_status status = fit_image_map(image, detail);
    if (status == PELKO_OK) status = open_image_spool(&image->fd, detail);
    auto feed = std::make_shared<image_feed>();
    feed->taken = {.name = image->name, .format = image->format, .spooled = true};
    // A second descriptor on the same copy lets the caller's image and the feed's each have their
    // own to release.
    if (status == PELKO_OK) feed->taken.fd = dup(image->fd);
    if (status == PELKO_OK && feed->taken.fd < 0) {
        *detail = "making a temporary copy of the image failed";
        status = PELKO_ERROR_FILE;
    }
    if (status != PELKO_OK) {
        release_pending_image(pending);
        release_prepared_image(image);
        return status;
    }
    pending_image handed = std::move(*pending);
    pending->source.fd = -1; // the thread's now
    // The thread gets a bare pointer, which holds no reference to the feed: dropping the last
    // image still runs the destructor, which joins the thread before the members go.
    feed->reader = std::thread(read_on, feed.get(), std::move(handed));
    image->feed = feed;
    return PELKO_OK;
}

pelko_status prepare_pending_image(pending_image* pending, prepared_image* image, bool may_feed,
                                   std::string* detail, const preparation_gate& gate) {
    return may_feed && image_can_be_fed(*pending) ? start_image_feed(pending, image, detail)
                                                  : take_pending_image(pending, image, detail, gate);
}

pelko_status wait_for_image_bytes(image_feed* feed, uint64_t end, std::string* detail) {
    std::unique_lock<std::mutex> held(feed->lock);
    feed->changed.wait(held, [&] { return feed->ready >= end || feed->finished; });
    // Bytes already copied are served even if the read failed later: with ready at 4096, a wait
    // for 4096 succeeds and one for 8192 returns the failure.
    if (feed->ready >= end) return PELKO_OK;
    *detail = feed->status == PELKO_OK ? feed->taken.name + " ended early" : feed->detail;
    return feed->status == PELKO_OK ? PELKO_ERROR_BAD_IMAGE : feed->status;
}

pelko_status await_prepared_image(const prepared_image& image, prepared_image* done, std::string* detail) {
    *done = image;
    if (!image.feed) return PELKO_OK;
    image_feed* feed = image.feed.get();
    std::unique_lock<std::mutex> held(feed->lock);
    feed->changed.wait(held, [&] { return feed->finished; });
    if (feed->status != PELKO_OK) {
        *detail = feed->detail;
        return feed->status;
    }
    done->sha256 = feed->taken.sha256;
    done->ranges_sha256 = feed->taken.ranges_sha256;
    return PELKO_OK;
}

void stop_image_feed(image_feed* feed) {
    {
        // The lock has to be dropped before the join, since the reader takes it in its gate and at
        // its end.
        std::lock_guard<std::mutex> held(feed->lock);
        feed->stopping = true;
    }
    if (feed->reader.joinable() && feed->reader.get_id() != std::this_thread::get_id()) feed->reader.join();
    release_prepared_image(&feed->taken);
}
