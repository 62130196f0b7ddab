// Firmware images over the bulk endpoints: the upload (ORLIX_WRITE_FIRMWARE, data on 0x01, closed by
// two zero-length packets) and the download (ORLIX_READ_FIRMWARE, data on 0x81), and the plain
// streams under them. Several transfers stay in flight (board_link.shape); each is a whole number of
// 512-byte packets, so only the end of a stream can carry a short packet. Time limits measure
// progress: when no transfer completes for a check period (timeouts.idle_ms, at most bulk_ms), the
// stream takes its transfers back, counts the bytes they moved as progress and goes on with the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "host_status.h"
#include "usb_link.h"
#include "vendor_requests.h"

// Fills the next length bytes of the image; a failure other than PELKO_OK stops the upload.
using stream_source = std::function<pelko_status(uint8_t* buffer, size_t length)>;
// Takes the next bytes of a download, in order; a failure other than PELKO_OK stops the download.
using stream_sink = std::function<pelko_status(const uint8_t* bytes, size_t length)>;
// The number of bytes confirmed so far.
using stream_progress = std::function<void(uint64_t done)>;

// Sends size bytes from source on an OUT endpoint; *sent counts the bytes the device took.
pelko_status send_stream(board_link* link, uint8_t endpoint, uint64_t size, const stream_source& source,
                         const stream_progress& progress, uint64_t* sent, std::string* detail);

// Uploads size bytes from source. The board's read of the bulk OUT endpoint ends on a full buffer, a
// short packet or a zero-length packet, and only a read of zero bytes closes the upload: when the
// image fills the last read exactly, a single zero-length packet would only end that read. So two
// always follow the data; the spare one is read and dropped by the board. A source failure still
// closes the upload on the board (with what was sent) and returns the source's status.
pelko_status upload_image(board_link* link, uint64_t size, const stream_source& source,
                          const stream_progress& progress, std::string* detail);

// A sparse upload: ORLIX_WRITE_SPARSE, whose reply (the board's upload record of it) goes to
// *opened, then size bytes of extent stream (extent_stream_writer) from source, closed as
// upload_image closes. A board that does not take sparse uploads stalls the request:
// PELKO_ERROR_STALL, with nothing sent on the bulk endpoint.
// `request` may open a range list (make_name_ranges_request) instead, which a board without named
// ranges stalls as well.
pelko_status upload_extent_stream(board_link* link, uint64_t size, const stream_source& source,
                                  const stream_progress& progress, upload_outcome_report* opened,
                                  std::string* detail,
                                  const vendor_request& request = make_vendor_request(ORLIX_WRITE_SPARSE));

enum class download_end {
    requested_length, // every byte asked for arrived
    short_packet,     // the board's stream ended with a short packet
    quiet,            // the board sent nothing more for the time limit and still answers: its image
                      // ends there (a whole image whose size is a multiple of 512, a shorter image
                      // than the length asked for, or one the board could not open)
    too_long,         // a whole-image read passed its limit
    failure,
};

struct download_outcome {
    uint64_t bytes;
    download_end end;
};

// What one transfer that came back means to a download of length bytes (0: the whole image, at
// most limit bytes) that has received bytes so far: the transfer asked for asked bytes.
struct download_take {
    size_t keep;      // bytes of the transfer that belong to the image
    bool ends;        // the download is over after them
    download_end end; // why, when it ends
};
download_take take_download_transfer(uint64_t length, uint64_t limit, uint64_t received, size_t asked,
                                     const bulk_completion& done);

// Receives length bytes (0: until the board's stream ends, at most limit bytes) on an IN endpoint.
// A board that goes quiet is asked whether it still answers: if so its stream has ended (quiet),
// else PELKO_ERROR_TIMEOUT, or PELKO_ERROR_LINK_LOST when it is gone. More than limit bytes:
// PELKO_ERROR_BAD_REPLY (too_long). Afterwards the host side of the endpoint is reset.
pelko_status receive_stream(board_link* link, uint8_t endpoint, uint64_t length, uint64_t limit,
                            const stream_sink& sink, const stream_progress& progress,
                            download_outcome* outcome, std::string* detail);

// Downloads length bytes (0: the whole image, which must not pass limit bytes) into sink. The board
// sends no zero-length packet: a known length is read exactly; the whole image ends at a short
// packet or, when its size is a multiple of 512, once the board has been quiet for idle_ms. A board
// whose image is shorter than the length ends early (short packet, or quiet after bulk_ms): PELKO_OK
// with fewer bytes in the outcome.
pelko_status download_image(board_link* link, uint64_t length, const stream_sink& sink,
                            const stream_progress& progress, download_outcome* outcome, std::string* detail,
                            uint64_t limit = PELKO_READ_LENGTH_MAX);
