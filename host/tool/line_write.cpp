#include "line_write.h"

#include "device_text.h"
#include "usb_link.h"
#include "vendor_requests.h"

namespace {

// An operation's reply on an opened board: its payload as text, or its whole output (LED ring).
pelko_status ask_board(board_link* link, unsigned operation, std::vector<uint8_t>* reply,
                       std::string* detail) {
    return run_vendor_request(link, operation, make_vendor_request(operation), reply, detail);
}
std::string payload_text(const std::vector<uint8_t>& reply) {
    return reply_payload_text(reply.data(), reply.size());
}

// Starts an animation on the ring; why it did not start, empty when it did.
std::string set_led_ring(board_link* link, unsigned animation) {
    std::vector<uint8_t> reply;
    std::string detail;
    pelko_status status = ask_board(link, animation, &reply, &detail);
    if (status != PELKO_OK) return std::string(pelko_status_name(status)) + ": " + detail;
    std::string answer =
        device_output_text(reply.data() + PELKO_REPLY_HEADER, reply.size() - PELKO_REPLY_HEADER);
    if (!tool_failed(answer)) return "";
    return answer.empty() ? "the bridge gave an empty answer" : "the bridge failed: \"" + answer + "\"";
}

// Reads what the plan needs to know of the board from the board itself.
pelko_status read_facts(const line_plan& plan, board_link* link, board_facts* facts, std::string* detail) {
    std::vector<uint8_t> reply;
    pelko_status status = PELKO_OK;
    if (needs_version(plan.requirements) &&
        (status = ask_board(link, ORLIX_GET_VERSION, &reply, detail)) == PELKO_OK)
        facts->version = device_text(payload_text(reply));
    bool flash =
        needs_flash_size(plan.requirements) || (plan.manifest && manifest_needs_flash_size(*plan.manifest));
    if (status == PELKO_OK && flash &&
        (status = ask_board(link, ORLIX_GET_FLASHSIZE, &reply, detail)) == PELKO_OK) {
        facts->flash = parse_flash_size(payload_text(reply));
        facts->flash.raw = device_text(facts->flash.raw);
    }
    if (status == PELKO_OK && needs_emmc_health(plan.requirements, plan.refuse_urgent_pre_eol) &&
        (status = ask_board(link, ORLIX_GET_EMMC_PROPERTIES, &reply, detail)) == PELKO_OK) {
        facts->health = decode_emmc_health(payload_text(reply));
        if (tool_failed(facts->health.raw)) facts->health.decoded = false;
        facts->health.raw = device_text(facts->health.raw);
    }
    return status;
}

// What the plan makes of a board: its image, or why it is refused (empty: admitted).
std::string admit(const line_plan& plan, const board_facts& facts, const prepared_image** image) {
    std::string unmet = unmet_requirement(plan.requirements, facts, plan.refuse_urgent_pre_eol);
    if (!unmet.empty() || !plan.manifest) {
        *image = plan.image;
        return unmet;
    }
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

// What the checks read of the board goes into its record where the write's own requests left a field
// empty: a refused board's record tells what the board is, a written one's its eMMC's wear, and the
// board is asked nothing more for it.
void record_facts(const board_facts& facts, operation_record* record) {
    if (!facts.version.empty() && !record->board_version) record->board_version = facts.version;
    if (facts.flash.known && !record->flash_size) record->flash_size = facts.flash.bytes;
    if (facts.health.decoded && !record->emmc_life_a) {
        record->emmc_life_a = facts.health.life_time_a & 0xFF;
        record->emmc_life_b = facts.health.life_time_b & 0xFF;
        record->emmc_pre_eol = facts.health.pre_eol & 0xFF;
    }
}

void add_led_note(board_report* report, const std::string& note) {
    if (note.empty()) return;
    report->fields.push_back(
        {.key = "led_note", .label = "LED ring", .value = "not set: " + note, .is_number = false});
}

} // namespace

line_plan make_line_plan(const cli_options& options, const prepared_image* image,
                         const image_manifest* manifest) {
    bool station = options.command == cli_command::station;
    return {.image = manifest ? nullptr : image,
            .manifest = manifest,
            .requirements = options.requirements,
            .refuse_urgent_pre_eol = station && !options.allow_worn,
            .leds = options.led && (station || options.choice.all)};
}

pelko_status write_on_line(const cli_options& options, const line_plan& plan, const board_record& board,
                           const command_progress& progress, board_report* report, const board_opener& open) {
    board_facts facts;
    facts.product_id = board.product_id;
    pelko_status status = PELKO_OK;
    std::string detail, led_note;
    const prepared_image* image = nullptr;
    std::string refusal;
    bool needs_link = plan.leds || needs_version(plan.requirements) || needs_flash_size(plan.requirements) ||
                      needs_emmc_health(plan.requirements, plan.refuse_urgent_pre_eol) ||
                      (plan.manifest && manifest_needs_flash_size(*plan.manifest));
    if (needs_link) {
        board_link link;
        status = open(board, options.timeouts, &link, &detail);
        if (status == PELKO_OK) status = read_facts(plan, &link, &facts, &detail);
        if (status == PELKO_OK) refusal = admit(plan, facts, &image);
        if (status == PELKO_OK && plan.leds)
            led_note = set_led_ring(&link, refusal.empty() ? LED_WRITING : LED_FAILED);
        close_board(&link);
    } else {
        refusal = admit(plan, facts, &image);
    }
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
        run_board_command(options, board, options.file, image, progress, report, refused);
        report->record.operation = "write";
        record_facts(facts, &report->record);
        add_led_note(report, led_note);
        return status;
    }
    pelko_status opened = run_board_command(options, board, options.file, image, progress, report, open);
    record_facts(facts, &report->record);
    add_led_note(report, led_note);
    if (opened == PELKO_ERROR_NO_BOARD || !plan.leds) return opened;
    board_link link;
    std::string ignored;
    if (open(board, options.timeouts, &link, &ignored) == PELKO_OK)
        add_led_note(report, set_led_ring(&link, report->status == PELKO_OK ? LED_PASSED : LED_FAILED));
    else
        add_led_note(report, "the board could not be opened again: " + ignored);
    close_board(&link);
    return opened;
}
