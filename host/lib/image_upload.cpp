#include "image_upload.h"

#include <thread>

#include "image_map.h"

namespace {

// Every byte instead of the extents: a board without sparse uploads is given the image as it is; the
// ranges an Android sparse image leaves out have no bytes, so they are written as zeros.
void write_whole_image(const prepared_image& image, const std::string& why, image_upload* plan) {
    plan->sparse = false;
    plan->delta = false;
    plan->bytes = plan->mapped = image.size;
    plan->note = why + ": every byte of the image is written";
    if (image.map_origin == image_map_origin::android_sparse)
        plan->note += ", the ranges the sparse image leaves out as zeros";
}

// The board's block digests of the mapped ranges, taken while the host hashes the same blocks, choose
// the blocks the upload carries. A board that cannot hash them or cut them as asked (it stalls the
// list, gives pages that do not belong together, or cannot read that far) gets every mapped block.
pelko_status choose_delta_blocks(board_link* link, const prepared_image& image, const chunk_gate& gate,
                                 image_upload* plan, std::string* detail) {
    const uint64_t block_size = delta_block_size(image.map);
    block_delta delta = full_delta(image.map, "the map has too many extents for block digests");
    pelko_status status = PELKO_OK;
    if (block_size > 0) {
        const std::vector<image_extent> blocks = cut_blocks(image.map, block_size);
        std::vector<std::string> mine;
        std::string hash_detail;
        pelko_status hashed = PELKO_OK;
        std::thread hasher([&] { hashed = image_block_digests(image, blocks, &mine, &hash_detail); });
        board_block_list board;
        status = read_board_block_list(link, image.map, block_size, gate, {}, &board, detail);
        hasher.join();
        if (status == PELKO_OK && hashed != PELKO_OK) {
            *detail = hash_detail;
            return hashed;
        }
        if (status == PELKO_OK) delta = compare_block_digests(image.map, blocks, mine, board);
        if (status == PELKO_ERROR_STALL)
            delta = full_delta(image.map, "the board refused the list of blocks to hash");
        else if (status == PELKO_ERROR_BAD_REPLY || status == PELKO_ERROR_SHORT_IMAGE)
            delta = full_delta(image.map, "the board gave no block digests (" + *detail + ")");
        else if (status != PELKO_OK)
            return status;
        detail->clear();
    }
    plan->delta = delta.note.empty();
    plan->note = delta.note;
    plan->sent = delta.send;
    plan->bytes = mapped_bytes(delta.send);
    plan->blocks_skipped = delta.blocks_skipped;
    if (!plan->delta) return PELKO_OK;
    std::vector<std::string> whole;
    status = hash_named_ranges(image, delta.send.extents, false, &whole, detail);
    if (status == PELKO_OK) plan->sent_sha256 = whole.front();
    return status;
}

} // namespace

image_upload plan_image_upload(const prepared_image& image, const board_records& board, bool readback,
                               bool delta) {
    image_upload plan{false, image.size, {}};
    if (image.map_origin == image_map_origin::none) return plan;
    if (!board.offered)
        write_whole_image(image, "the board takes no sparse upload", &plan);
    else if (readback)
        write_whole_image(image, "--readback reads every byte back", &plan);
    else
        plan = {true, mapped_bytes(image.map), {}};
    plan.delta = plan.sparse && delta && (board.features & PELKO_FEATURE_NAMED_RANGES);
    return plan;
}

pelko_status upload_prepared_image(board_link* link, const prepared_image& image, const board_records& board,
                                   const chunk_gate& gate, const std::function<void(uint64_t done)>& progress,
                                   image_upload* plan, std::string* detail) {
    board_records before = board;
    if (plan->delta) {
        pelko_status status = choose_delta_blocks(link, image, gate, plan, detail);
        // The range list counted as an upload on the board.
        if (status == PELKO_OK) status = probe_board_records(link, &before, detail);
        if (status != PELKO_OK) return status;
        if (plan->delta && plan->sent.extents.empty()) return PELKO_OK;
    }
    prepared_image blocks = image;
    if (plan->delta) blocks.map = plan->sent;
    // A board that offers its records is asked now and then how the upload stands: one that can no
    // longer store it ends the upload at once.
    upload_watch watch{link, before, plan->bytes};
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
        status = send_prepared_extents(link, blocks, sending, took, &opened, detail);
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
        status = check_upload_outcome(link, before, plan->bytes, gate, detail);
    return status;
}
