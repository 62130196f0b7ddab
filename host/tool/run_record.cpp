/*
 * Flattens an operation_record and its origin into one ordered list of named fields, and joins
 * such a list into a JSON object. Each value is held twice, as JSON text and as plain text, so a
 * sink picks its form without formatting anything again. The helpers settle how absence looks:
 * null in JSON, empty in plain text. record_fields alone fixes the order, and json_object keeps
 * it.
 */
#include "run_record.h"

#include <cstdio>

#include "interruption.h"
#include "json_text.h"

namespace {

// Three decimals even for whole numbers: 1.5 becomes "1.500". Used for JSON numbers, so nothing
// but the number may be printed here.
std::string decimal(double value) {
    char text[40];
    snprintf(text, sizeof text, "%.3f", value);
    return text;
}

record_field null_field(const std::string& name) {
    return {name, "null", ""};
}

// Only a missing value gives null; a present 0 or empty string is kept as it is. The branches are
// if constexpr because each one compiles only for its own types: std::to_string takes no string,
// and text_field takes no number.
template <typename T> record_field optional_field(const std::string& name, const std::optional<T>& value) {
    if (!value) return null_field(name);
    if constexpr (std::is_same_v<T, std::string>)
        return text_field(name, *value);
    else if constexpr (std::is_same_v<T, double>)
        return number_field(name, decimal(*value));
    else
        return number_field(name, std::to_string(*value));
}

// An empty text is no value.
record_field text_or_null(const std::string& name, const std::string& text) {
    return text.empty() ? null_field(name) : text_field(name, text);
}

// Notes "a" and "b" give "a; b". No notes give an empty text, which text_or_null then turns into
// null.
std::string joined(const std::vector<std::string>& notes) {
    std::string text;
    for (const std::string& note : notes)
        text += (text.empty() ? "" : "; ") + note;
    return text;
}

} // namespace

record_field text_field(const std::string& name, const std::string& text) {
    return {name, json_string(text), text};
}

// number goes into the JSON unquoted and unchecked, so the caller must pass text that is already a
// valid JSON number.
record_field number_field(const std::string& name, const std::string& number) {
    return {name, number, number};
}

// system_clock counts from 1970 in UTC, so the Z needs no conversion. Flooring to the day, not
// truncating, keeps the time of day positive before 1970 too: one millisecond before the epoch is
// 1969-12-31T23:59:59.999Z.
std::string utc_time(std::chrono::system_clock::time_point when) {
    auto day = std::chrono::floor<std::chrono::days>(when);
    std::chrono::year_month_day date{day};
    // Flooring to milliseconds makes subseconds() a count from 0 to 999, which is what the %03d
    // below relies on.
    std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::milliseconds>(when - day)};
    char text[80];
    snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
             unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
             int(time.minutes().count()), int(time.seconds().count()), int(time.subseconds().count()));
    return text;
}

std::vector<record_field> record_fields(const operation_record& record, const record_origin& origin) {
    // A record without a board (a failure before any board was reached) has no board's fields.
    bool on_board = !record.path.empty();
    // Without a board these members still hold their defaults, and a product id of 0 or a start in
    // 1970 would read like a real value. null keeps the two apart.
    auto board_number = [&](const char* name, const std::string& number) {
        return on_board ? number_field(name, number) : null_field(name);
    };
    auto board_text = [&](const char* name, const std::string& text) {
        return on_board ? text_field(name, text) : null_field(name);
    };
    // The order here is the order in every output. detail is a text_field, so with no error it is
    // an empty string and not null, while bytes_written, sparse and verified keep their plain
    // values even without a board.
    return {
        number_field("schema", std::to_string(RECORD_SCHEMA)),
        text_field("tool_version", PELKO_TOOL_VERSION),
        text_or_null("station_id", origin.station_id),
        text_or_null("tag", origin.tag),
        text_or_null("operation", record.operation),
        board_text("started", utc_time(record.started)),
        board_text("ended", utc_time(record.ended)),
        board_number("seconds", decimal(record.seconds)),
        text_or_null("path", record.path),
        text_or_null("serial", record.serial),
        board_number("product_id", std::to_string(record.product_id)),
        optional_field("board_version", record.board_version),
        optional_field("flash_size_bytes", record.flash_size),
        optional_field("emmc_life_a", record.emmc_life_a),
        optional_field("emmc_life_b", record.emmc_life_b),
        optional_field("emmc_pre_eol", record.emmc_pre_eol),
        optional_field("bridge_serial", record.bridge_serial),
        text_or_null("board_notes", joined(record.board_notes)),
        optional_field("image", record.image_name),
        optional_field("image_size_bytes", record.image_size),
        optional_field("image_sha256", record.image_sha256),
        number_field("bytes_written", std::to_string(record.bytes_written)),
        {"sparse", record.sparse ? "true" : "false", record.sparse ? "true" : "false"},
        optional_field("mapped_bytes", record.mapped_bytes),
        {"verified", record.verified ? "true" : "false", record.verified ? "true" : "false"},
        text_or_null("verified_by", record.verified_by),
        text_field("result", pelko_status_name(record.result)),
        // A board stopped by SIGTERM exits 143, not Ctrl-C's 130.
        number_field("exit_code", std::to_string(record.result == PELKO_ERROR_INTERRUPTED
                                                     ? interrupted_exit_code(pelko_exit_code(record.result))
                                                     : pelko_exit_code(record.result))),
        text_field("detail", record.detail),
        optional_field("rate_bytes_per_second", record.rate),
        optional_field("input_format", record.input_format),
        optional_field("input_compression", record.input_compression),
        optional_field("bytes_sent", record.bytes_sent),
        optional_field("blocks_skipped", record.blocks_skipped),
    };
}

// Reads name and json only, so callers may leave text empty. The size is 1 while only the brace is
// there, which leaves the first field without a comma; no fields give "{}".
std::string json_object(const std::vector<record_field>& fields) {
    std::string json = "{";
    for (const record_field& field : fields)
        json += (json.size() > 1 ? "," : "") + json_string(field.name) + ":" + field.json;
    return json + "}";
}
