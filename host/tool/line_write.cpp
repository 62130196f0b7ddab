/*
 * Takes one board through a line write. write_on_line opens the board, reads its facts, lets admit
 * choose an image or refuse, sets the ring and closes the link; run_board_command then opens the
 * board again for the upload, and a third opening shows the result on the ring. A refusal or early
 * failure goes through run_board_command too, with an opener that only fails, so that the board
 * still gets a report and record. Ring trouble becomes a note and leaves the status alone.
 */
#include "line_write.h"

#include "board_description.h"
#include "device_text.h"
#include "usb_link.h"
#include "vendor_requests.h"

namespace {

// An operation's whole output on an opened board (LED ring).
pelko_status ask_board(board_link* link, unsigned operation, std::vector<uint8_t>* reply,
                       std::string* detail) {
    return run_vendor_request(link, operation, make_vendor_request(operation), reply, detail);
}

// Starts an animation on the ring; why it did not start, empty when it did.
std::string set_led_ring(board_link* link, unsigned animation) {
    std::vector<uint8_t> reply;
    std::string detail;
    pelko_status status = ask_board(link, animation, &reply, &detail);
    if (status != PELKO_OK) return std::string(pelko_status_name(status)) + ": " + detail;
    std::string answer =
        device_output_text(reply.data() + PELKO_REPLY_HEADER, reply.size() - PELKO_REPLY_HEADER);
    // Any answer that tool_failed does not recognise counts as a started animation.
    if (!tool_failed(answer)) return "";
    return answer.empty() ? "the bridge gave an empty answer" : "the bridge failed: \"" + answer + "\"";
}

// What the plan makes of a board: its image, or why it is refused (empty: admitted).
std::string admit(const line_plan& plan, const board_facts& facts, const prepared_image** image) {
    // Requirements are checked before the manifest, so a board that fails them hears that reason
    // even if no rule fits it. Its image is then plan.image, which is null when there is a
    // manifest.
    std::string unmet = unmet_requirement(plan.requirements, facts, plan.refuse_urgent_pre_eol);
    if (!unmet.empty() || !plan.manifest) {
        *image = plan.image;
        return unmet;
    }
    // The rule's prepared index is used below, so prepare_manifest_images must have succeeded
    // before any board comes here.
    const manifest_rule* rule = choose_manifest_rule(*plan.manifest, facts.product_id, facts.flash);
    if (!rule)
        return "the manifest names no image for product " + product_id_text(facts.product_id) +
               (manifest_needs_flash_size(*plan.manifest)
                    ? " with " + (facts.flash.known ? std::to_string(facts.flash.bytes) + " bytes of flash"
                                                    : "a flash of unknown size")
                    : "");
    *image = &plan.manifest->images[rule->prepared];
    return "";
}

// A worn eMMC written all the same (--allow-worn) is said in the board's report.
void add_worn_warning(const board_facts& facts, board_report* report) {
    // Health that could not be decoded gives no warning.
    if (!facts.health.decoded || facts.health.pre_eol != EMMC_PRE_EOL_URGENT) return;
    report->fields.push_back({.key = "warning",
                              .label = "Warning",
                              .value = "the board's eMMC pre-EOL state is urgent (" +
                                       register_text(facts.health.pre_eol) +
                                       "): its storage is worn out, written because of --allow-worn",
                              .is_number = false});
}

void add_led_note(board_report* report, const std::string& note) {
    // An empty note means the ring was set, so set_led_ring's result can be passed in directly.
    if (note.empty()) return;
    report->fields.push_back(
        {.key = "led_note", .label = "LED ring", .value = "not set: " + note, .is_number = false});
}

} // namespace

line_plan make_line_plan(const cli_options& options, const prepared_image* image,
                         const image_manifest* manifest) {
    bool station = options.command == cli_command::station;
    // A manifest takes precedence: an image given along with it is dropped. A write to a single
    // chosen board leaves its ring alone.
    return {.image = manifest ? nullptr : image,
            .manifest = manifest,
            .requirements = options.requirements,
            .refuse_urgent_pre_eol = !options.allow_worn,
            .leds = options.led && (station || options.choice.all)};
}

pelko_status write_on_line(const cli_options& options, const line_plan& plan, const board_record& board,
                           const command_progress& progress, board_report* report, const board_opener& open) {
    board_facts facts;
    // Taken from the listing, so that facts holds the product even when the board cannot be
    // opened.
    facts.product_id = board.product_id;
    pelko_status status = PELKO_OK;
    std::string detail, led_note;
    const prepared_image* image = nullptr;
    std::string refusal;
    // The board describes itself once, for its checks and its record.
    board_link link;
    status = open(board, options.timeouts, &link, &detail);
    if (status == PELKO_OK) status = read_board_facts(&link, &facts, &detail);
    if (status == PELKO_OK) refusal = admit(plan, facts, &image);
    // A refused board turns red already here, as it does not reach the ring update at the end.
    if (status == PELKO_OK && plan.leds)
        led_note = set_led_ring(&link, refusal.empty() ? LED_WRITING : LED_FAILED);
    // Reached on every path, also after a failed opening; the link must be closed before
    // run_board_command opens the board itself.
    close_board(&link);
    if (status == PELKO_OK && !refusal.empty()) {
        status = PELKO_ERROR_WRONG_BOARD;
        detail = refusal;
    }
    if (status == PELKO_ERROR_NO_BOARD) { // gone from its path: nothing to report
        *report = {
            .board = board, .status = status, .detail = detail, .fields = {}, .seconds = 0, .record = {}};
        return status;
    }
    if (status != PELKO_OK) {
        // The board's own report and record, with the failure that kept it from being written.
        auto refused = [&](const board_record&, const link_timeouts&, board_link*, std::string* reason) {
            *reason = detail;
            return status;
        };
        // refused stands in for the opener and returns the status and detail found above, so the
        // report is filled without opening the board again.
        run_board_command(options, board, options.file, image, progress, report, refused, &facts);
        report->record.operation = "write";
        add_led_note(report, led_note);
        return status;
    }
    pelko_status opened =
        run_board_command(options, board, options.file, image, progress, report, open, &facts);
    // The warning and notes are added after run_board_command because that call fills the report.
    add_worn_warning(facts, report);
    add_led_note(report, led_note);
    // A board that has left has no ring to set; after any other opening failure the ring is still
    // tried.
    if (opened == PELKO_ERROR_NO_BOARD || !plan.leds) return opened;
    std::string ignored;
    // The colour follows report->status, the outcome of the write; opened tells only how the
    // opening went.
    if (open(board, options.timeouts, &link, &ignored) == PELKO_OK)
        add_led_note(report, set_led_ring(&link, report->status == PELKO_OK ? LED_PASSED : LED_FAILED));
    else
        add_led_note(report, "the board could not be opened again: " + ignored);
    close_board(&link);
    return opened;
}
