// The one record pelkodfu keeps of a command on a board: --json prints it, --log appends it as a
// line and --journal sends it to the systemd journal, all from the same list of named fields, with a
// schema number that changes whenever a field changes its name, type or meaning. Owns the record, the
// run's origin (tool version, station, tag) and the field list; renders it as JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_status.h"

// Raised whenever a field of the record is renamed, retyped or changes meaning.
inline constexpr int RECORD_SCHEMA = 2;

// Who made the record: the station (host name unless --station-id) and the job or lot (--tag).
struct record_origin {
    std::string station_id = {};
    std::string tag = {}; // empty: none given
};

struct operation_record {
    std::string operation = {}; // the command: "write", "verify", "info", "read", ...
    std::chrono::system_clock::time_point started = {}, ended = {};
    double seconds = 0; // the whole command on the board
    // The board; device texts are escaped already (device_text).
    std::string path = {}, serial = {};
    uint16_t product_id = 0;
    std::optional<std::string> board_version = {};
    std::optional<uint64_t> flash_size = {};
    std::optional<unsigned> emmc_life_a = {}, emmc_life_b = {}, emmc_pre_eol = {};
    std::optional<std::string> bridge_serial = {};
    std::vector<std::string> board_notes = {}; // why a board field above is null, when the board was asked
    // The image of write and verify.
    std::optional<std::string> image_name = {}, image_sha256 = {};
    std::optional<uint64_t> image_size = {};
    // input_format_name and input_compression_name of the image.
    std::optional<std::string> input_format = {}, input_compression = {};
    uint64_t bytes_written = 0;
    double write_seconds = 0;     // the upload alone
    bool verified = false;        // the verification matched the image
    std::string verified_by = {}; // "board_digest", "readback"; empty when no verification ran
    bool sparse = false;          // write: only the image's mapped extents went (a sparse upload)
    std::optional<uint64_t> mapped_bytes = {}; // write: the extents' bytes when sparse, else the image's
    // write: the bytes the upload carried, and the blocks left out because the board held them already
    std::optional<uint64_t> bytes_sent = {}, blocks_skipped = {};
    pelko_status result = PELKO_OK;
    std::string detail = {};         // what went wrong, empty when result is ok
    std::optional<double> rate = {}; // bytes per second of the command's transfer (write, read)
};

// One field: its name, its value as JSON text (a string literal, a number, true, false or null) and
// as plain text (the journal's form; empty for null).
struct record_field {
    std::string name;
    std::string json;
    std::string text;
};
record_field text_field(const std::string& name, const std::string& text);
record_field number_field(const std::string& name, const std::string& number);

// The record's fields in their order, schema and origin first.
std::vector<record_field> record_fields(const operation_record& record, const record_origin& origin);

// fields as one JSON object, no newline.
std::string json_object(const std::vector<record_field>& fields);

// "2026-12-17T15:04:05.123Z"
std::string utc_time(std::chrono::system_clock::time_point when);
