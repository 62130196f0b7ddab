// Firmware images over the bulk endpoints: the upload (ORLIX_WRITE_FIRMWARE, data on 0x01, closed by
// two zero-length packets) and the download (ORLIX_READ_FIRMWARE, data on 0x81). Several libusb
// asynchronous transfers stay in flight so the link never idles; each transfer is a whole number of
// 512-byte packets, so only the end of a stream can carry a short packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "host_status.h"
#include "usb_link.h"

inline constexpr size_t PELKO_STREAM_TRANSFER_SIZE = 256 * PELKO_BULK_MAX_PACKET; // 128 KiB
inline constexpr unsigned PELKO_STREAM_TRANSFERS_IN_FLIGHT = 8;

// Fills the next length bytes of the image; a failure other than PELKO_OK stops the upload.
using stream_source = std::function<pelko_status(uint8_t* buffer, size_t length)>;
// Takes the next bytes of a download, in order.
using stream_sink = std::function<void(const uint8_t* bytes, size_t length)>;
// The number of bytes confirmed so far.
using stream_progress = std::function<void(uint64_t done)>;

// Uploads size bytes from source. The board's read of the bulk OUT endpoint ends on a full buffer, a
// short packet or a zero-length packet, and only a read of zero bytes closes the upload: when the
// image fills the last read exactly, a single zero-length packet would only end that read. So two
// always follow the data; the spare one is read and dropped by the board. A source failure still
// closes the upload on the board (with what was sent) and returns the source's status.
pelko_status upload_image(board_link* link, uint64_t size, const stream_source& source,
                          const stream_progress& progress, std::string* detail);

enum class download_end {
    requested_length, // every byte asked for arrived
    short_packet,     // the board's stream ended with a short packet
    quiet,            // no data for timeouts.quiet_ms (whole-image reads only)
    failure,
};

struct download_outcome {
    uint64_t bytes;
    download_end end;
};

// Downloads length bytes (0: the whole image) into sink. The board sends no zero-length packet: a
// known length is read exactly; the whole image ends at a short packet, or, when its size is a
// multiple of 512, once no data came for the quiet period. A board whose image is shorter than the
// length asked for ends early with a short packet: PELKO_OK with fewer bytes in the outcome. A board
// that sends nothing for the bulk time limit before the length is reached: PELKO_ERROR_TIMEOUT, or
// PELKO_ERROR_INTERRUPTED once some of the image had arrived (the board cut its stream).
// Afterwards the host side of the bulk IN endpoint is reset, as the board resets its own.
pelko_status download_image(board_link* link, uint64_t length, const stream_sink& sink,
                            const stream_progress& progress, download_outcome* outcome, std::string* detail);
