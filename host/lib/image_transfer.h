// A prepared image and one board: the upload, and the read-back that compares every byte with the
// image; both check that the file did not change after it was prepared. Many boards can use one
// prepared image at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "bulk_stream.h"
#include "host_status.h"
#include "prepared_image.h"
#include "usb_link.h"

// Asked at the start of every chunk, before the image is read for it: a status other than PELKO_OK
// (its detail in *detail) stops the transfer with that status; an upload is still closed on the board.
using chunk_gate = std::function<pelko_status(std::string* detail)>;

// Uploads the whole image. A file that changed after it was prepared (its size or times, checked at
// the end) fails the upload with PELKO_ERROR_FILE: the bytes sent may not be those hashed.
pelko_status send_prepared_image(board_link* link, const prepared_image& image, const chunk_gate& gate,
                                 const stream_progress& progress, std::string* detail);

// Uploads the image's extents (image.map) as a sparse upload; *opened is the board's record of it as
// it opened. progress counts the extents' bytes the board took. A board that does not take sparse
// uploads: PELKO_ERROR_STALL, nothing sent. A file that changed after it was prepared fails as for
// send_prepared_image.
pelko_status send_prepared_extents(board_link* link, const prepared_image& image, const chunk_gate& gate,
                                   const stream_progress& progress, upload_outcome_report* opened,
                                   std::string* detail);

// Reads back as many bytes as the image holds and compares them with it: PELKO_ERROR_VERIFY names the
// first differing byte, PELKO_ERROR_SHORT_IMAGE says where the board's image ended. A read-back equal
// to a file that changed after it was prepared: PELKO_ERROR_FILE. With `mapped_only`, the bytes
// outside image.map's extents are read but not judged.
pelko_status verify_prepared_image(board_link* link, const prepared_image& image, const chunk_gate& gate,
                                   const stream_progress& progress, std::string* detail,
                                   bool mapped_only = false);
