/*
 * Asks the board for its upload, digest and block digest records, and starts a digest. Each call
 * is one vendor request whose reply goes to the matching parser only when the request succeeded,
 * so after a failed request the caller's report is left as it was. Nothing here waits or repeats:
 * polling is up to the caller.
 */
#include "board_status.h"

#include <vector>

pelko_status read_upload_outcome(board_link* link, upload_outcome_report* report, std::string* detail) {
    std::vector<uint8_t> reply;
    pelko_status status =
        run_vendor_request(link, ORLIX_GET_STATUS, make_status_request(PELKO_STATUS_UPLOAD), &reply, detail);
    return status != PELKO_OK ? status : parse_upload_outcome(reply.data(), reply.size(), report, detail);
}

pelko_status read_digest_status(board_link* link, digest_report* report, std::string* detail) {
    std::vector<uint8_t> reply;
    pelko_status status =
        run_vendor_request(link, ORLIX_GET_STATUS, make_status_request(PELKO_STATUS_DIGEST), &reply, detail);
    // The start request and the status request answer with the same record, so the parser is told
    // which of them the reply belongs to.
    return status != PELKO_OK
               ? status
               : parse_digest_status(ORLIX_GET_STATUS, reply.data(), reply.size(), report, detail);
}

pelko_status start_board_digest(board_link* link, uint64_t length, digest_report* report,
                                std::string* detail) {
    std::vector<uint8_t> reply;
    pelko_status status =
        run_vendor_request(link, ORLIX_START_DIGEST, make_start_digest_request(length), &reply, detail);
    return status != PELKO_OK
               ? status
               : parse_digest_status(ORLIX_START_DIGEST, reply.data(), reply.size(), report, detail);
}

pelko_status board_offers_status(board_link* link, bool* offered, std::string* detail,
                                 upload_outcome_report* outcome) {
    upload_outcome_report ignored{};
    pelko_status status = read_upload_outcome(link, outcome ? outcome : &ignored, detail);
    *offered = status == PELKO_OK;
    // A stall is the answer "not offered", not a failure, so its text is cleared and the call
    // succeeds with *offered false. Other failures keep their status and detail.
    if (status == PELKO_ERROR_STALL) {
        detail->clear();
        return PELKO_OK;
    }
    return status;
}

pelko_status read_block_digests(board_link* link, uint16_t first, block_digests_page* page,
                                std::string* detail) {
    std::vector<uint8_t> reply;
    pelko_status status =
        run_vendor_request(link, ORLIX_GET_STATUS, make_block_digests_request(first), &reply, detail);
    return status != PELKO_OK ? status : parse_block_digests(reply.data(), reply.size(), page, detail);
}
