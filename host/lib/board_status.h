// What a board says about the latest upload and about its digest of the stored image, and the start
// of that digest: the protocol's second generation over a board_link. A board without it stalls
// these requests; a host then verifies an upload by reading the image back.
#pragma once

#include <cstdint>
#include <string>

#include "usb_link.h"
#include "vendor_requests.h"

// Asks once whether the board offers the second generation: PELKO_OK with *offered false when it
// stalls ORLIX_GET_STATUS; any other failure comes back as it is. *outcome (when given) gets the
// upload outcome the board answered with.
pelko_status board_offers_status(board_link* link, bool* offered, std::string* detail,
                                 upload_outcome_report* outcome = nullptr);

// The record of the latest upload; PELKO_ERROR_STALL from a board that does not offer it.
pelko_status read_upload_outcome(board_link* link, upload_outcome_report* report, std::string* detail);
// The record of the latest digest; PELKO_ERROR_STALL from a board that does not offer it.
pelko_status read_digest_status(board_link* link, digest_report* report, std::string* detail);
// Starts the digest of the image's first length bytes (1 to PELKO_READ_LENGTH_MAX); *report is the
// record just after the start. PELKO_ERROR_STALL: refused (a digest is still working), or not offered.
pelko_status start_board_digest(board_link* link, uint64_t length, digest_report* report,
                                std::string* detail);

// The page of the latest digest's block digests from block `first` on; PELKO_ERROR_STALL from a board
// that has none (no digest done in the block form, or no such block).
pelko_status read_block_digests(board_link* link, uint16_t first, block_digests_page* page,
                                std::string* detail);
