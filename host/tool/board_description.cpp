/*
 * Puts four queries to a board over its link, gathers the answers in board_facts and copies them
 * into an operation record. Each query goes through ask, which sorts failures in two: a refused or
 * misfit answer becomes a note and the reading goes on, while any other failure sets the shared
 * status, and the queries after it are skipped. Facts read before such a failure stay filled in.
 */
#include "board_description.h"

#include "commands.h"
#include "device_text.h"
#include "usb_link.h"
#include "vendor_requests.h"

namespace {

// A query the board would not answer is a part left unknown; anything else wrong with the link ends
// the reading.
bool query_refused(pelko_status status) {
    return status == PELKO_ERROR_STALL || status == PELKO_ERROR_BAD_REPLY;
}

// One query's reply; false when it holds nothing (the note says why), also when the link failed.
bool ask(board_link* link, unsigned operation, const char* what, std::vector<uint8_t>* reply,
         board_facts* facts, pelko_status* status, std::string* detail) {
    std::string why;
    pelko_status asked = run_vendor_request(link, operation, make_vendor_request(operation), reply, &why);
    if (asked == PELKO_OK) return true;
    if (query_refused(asked)) {
        facts->notes.push_back(std::string(what) + " unknown: " +
                               (asked == PELKO_ERROR_STALL
                                    ? "the board refused the query"
                                    : "the board's answer does not fit the protocol (" + why + ")"));
    } else if (*status == PELKO_OK) {
        *status = asked;
        *detail = std::string("reading the board's ") + what + ": " + why;
    }
    return false;
}

// Quotes output as given, so callers pass text that has already been made fit to show.
void add_tool_note(board_facts* facts, const char* what, const std::string& output) {
    facts->notes.push_back(std::string(what) + " unknown: " +
                           (output.empty() ? "the board's tool gave an empty answer"
                                           : "the board's tool failed: \"" + output + "\""));
}

} // namespace

pelko_status read_board_facts(board_link* link, board_facts* facts, std::string* detail) {
    pelko_status status = PELKO_OK;
    // One buffer serves all four queries, so each answer is taken out of it before the next ask.
    std::vector<uint8_t> reply;
    if (ask(link, ORLIX_GET_VERSION, "version", &reply, facts, &status, detail))
        facts->version = device_text(reply_payload_text(reply.data(), reply.size()));
    if (status == PELKO_OK && ask(link, ORLIX_GET_FLASHSIZE, "flash size", &reply, facts, &status, detail)) {
        facts->flash = parse_flash_size(reply_payload_text(reply.data(), reply.size()));
        // Escaped only after parsing, so the parser sees the board's own bytes while notes and
        // messages get printable text.
        facts->flash.raw = device_text(facts->flash.raw);
        if (!facts->flash.known)
            facts->notes.push_back("flash size unknown: the board answered \"" + facts->flash.raw + "\"");
    }
    if (status == PELKO_OK &&
        ask(link, ORLIX_GET_EMMC_PROPERTIES, "eMMC health", &reply, facts, &status, detail)) {
        facts->health = decode_emmc_health(reply_payload_text(reply.data(), reply.size()));
        // Judged on the board's own text, before device_text rewrites it on the next line.
        bool failed = tool_failed(facts->health.raw);
        facts->health.raw = device_text(facts->health.raw);
        if (failed) {
            // Whatever the decoder made of a failed tool's output must not count: clearing decoded
            // keeps it out of the record and makes a max-emmc-life requirement fail.
            facts->health.decoded = false;
            add_tool_note(facts, "eMMC health", facts->health.raw);
        } else if (!facts->health.decoded) {
            facts->notes.push_back("eMMC health unknown: the board answered \"" + facts->health.raw + "\"");
        }
    }
    if (status == PELKO_OK && ask(link, ORLIX_GET_SERIAL, "bridge serial", &reply, facts, &status, detail)) {
        // Takes all bytes behind the header rather than stopping at the first NUL as the other
        // parts do. The subtraction relies on the reply being at least as long as its header.
        std::string serial =
            device_output_text(reply.data() + PELKO_REPLY_HEADER, reply.size() - PELKO_REPLY_HEADER);
        if (tool_failed(serial))
            add_tool_note(facts, "bridge serial", serial);
        else
            facts->bridge_serial = serial;
    }
    return status;
}

void record_board_facts(const board_facts& facts, operation_record* record) {
    // Unknown parts are skipped instead of being written as empty or zero, which would read as
    // real answers.
    if (!facts.version.empty()) record->board_version = facts.version;
    if (facts.flash.known) record->flash_size = facts.flash.bytes;
    if (facts.health.decoded) {
        // The masks keep the low byte, the size of one EXT_CSD register.
        record->emmc_life_a = facts.health.life_time_a & 0xFF;
        record->emmc_life_b = facts.health.life_time_b & 0xFF;
        record->emmc_pre_eol = facts.health.pre_eol & 0xFF;
    }
    record->bridge_serial = facts.bridge_serial;
    record->board_notes = facts.notes;
}
