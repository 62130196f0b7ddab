// An image whose size and map are known before its bytes (a compressed image or standard input with a
// block map) is read on a thread of its own while boards already take its bytes: decompression, the
// map's checks and the hashing ride along the upload. Owns that thread and what it has made ready.
#pragma once

#include <cstdint>
#include <string>

#include "host_status.h"
#include "prepared_image.h"

// Whether an opened image can be fed so: spooled, with a block map that tells its size.
bool image_can_be_fed(const pending_image& pending);

// Starts reading the opened image on its own thread (the pending image is used up). *image is usable
// at once: its size and map are the map's, and read_prepared_image waits for the bytes it asks for; a
// fault found on the way is what those reads, and await_prepared_image, then return.
pelko_status start_image_feed(pending_image* pending, prepared_image* image, std::string* detail);

// Feeds the opened image where it can be fed and may_feed (a write), else reads it whole now
// (take_pending_image, gate asked per chunk).
pelko_status prepare_pending_image(pending_image* pending, prepared_image* image, bool may_feed,
                                   std::string* detail, const preparation_gate& gate = {});

// Waits until the image is read to its end: PELKO_OK with *done a copy of image that has its SHA-256
// and its extents' (an image read whole before returns at once), else the fault found.
pelko_status await_prepared_image(const prepared_image& image, prepared_image* done, std::string* detail);

// For read_prepared_image: waits until the image's bytes up to `end` are in its copy, or the reading
// failed (its status and detail). Stops the feed on release.
pelko_status wait_for_image_bytes(image_feed* feed, uint64_t end, std::string* detail);
void stop_image_feed(image_feed* feed);
