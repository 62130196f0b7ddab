#include "image_upload.h"

#include "image_map.h"

namespace {

// Every byte instead of the extents: a board without sparse uploads is given the image as it is; the
// ranges an Android sparse image leaves out have no bytes, so they are written as zeros.
void write_whole_image(const prepared_image& image, const std::string& why, image_upload* plan) {
    plan->sparse = false;
    plan->bytes = image.size;
    plan->note = why + ": every byte of the image is written";
    if (image.map_origin == image_map_origin::android_sparse)
        plan->note += ", the ranges the sparse image leaves out as zeros";
}

} // namespace

image_upload plan_image_upload(const prepared_image& image, const board_records& board, bool readback) {
    image_upload plan{false, image.size, {}};
    if (image.map_origin == image_map_origin::none) return plan;
    if (!board.offered)
        write_whole_image(image, "the board takes no sparse upload", &plan);
    else if (readback)
        write_whole_image(image, "--readback reads every byte back", &plan);
    else
        plan = {true, mapped_bytes(image.map), {}};
    return plan;
}

pelko_status upload_prepared_image(board_link* link, const prepared_image& image, const board_records& board,
                                   const chunk_gate& gate, const std::function<void(uint64_t done)>& progress,
                                   image_upload* plan, std::string* detail) {
    // A board that offers its records is asked now and then how the upload stands: one that can no
    // longer store it ends the upload at once.
    upload_watch watch{link, board, plan->bytes};
    uint64_t confirmed = 0;
    auto took = [&](uint64_t done) {
        confirmed = done;
        progress(done);
    };
    auto sending = [&](std::string* why) {
        pelko_status sendable = gate(why);
        if (sendable == PELKO_OK && board.offered) sendable = watch_upload(&watch, confirmed, why);
        return sendable;
    };
    pelko_status status = PELKO_ERROR_STALL;
    if (plan->sparse) {
        upload_outcome_report opened{};
        status = send_prepared_extents(link, image, sending, took, &opened, detail);
        // A board of the second generation whose daemon predates sparse uploads stalls the request
        // before any byte is sent.
        if (status == PELKO_ERROR_STALL) {
            detail->clear();
            write_whole_image(image, "the board takes no sparse upload", plan);
            watch.image_size = plan->bytes;
        }
    }
    if (status == PELKO_ERROR_STALL) status = send_prepared_image(link, image, sending, took, detail);
    if (status == PELKO_OK && board.offered)
        status = check_upload_outcome(link, board, plan->bytes, gate, detail);
    return status;
}
