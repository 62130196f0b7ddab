// The record that --json, --log and --journal share: the exact line of a whole record (device texts
// escaped, numbers and booleans as such), what a failure or a missing value makes of it, and a record
// without a board.
#include <gtest/gtest.h>

#include "run_record.h"

namespace {

// A write that succeeded, with the values the record can carry except eMMC health, bridge serial
// and board notes, which must come out as null. The failure cases below start from a copy of it
// and change only what a failure changes.
operation_record sample_record() {
    // A fixed instant, 2026-12-17T15:24:05.123Z, keeps the expected line the same on each run. The
    // end is 2500 ms later, at 15:24:07.623.
    auto start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797521045123));
    // The rate is the bytes written over the write time, 4194304 / 2.0 = 2097152, and not over the
    // 2.5 seconds of the whole run. The serial ends in a line feed, which has to be escaped for
    // the record to stay on one line.
    operation_record record{.operation = "write",
                            .started = start,
                            .ended = start + std::chrono::milliseconds(2500),
                            .seconds = 2.5,
                            .path = "1-1",
                            .serial = "AB\"12\n",
                            .product_id = 0x2712,
                            .board_version = "v1.4",
                            .flash_size = 67108864,
                            .image_name = "image.xz",
                            .image_sha256 =
                                "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                            .image_size = 4194304,
                            .input_format = "bmap",
                            .input_compression = "xz",
                            .bytes_written = 4194304,
                            .write_seconds = 2.0,
                            .verified = true,
                            .verified_by = "board_digest",
                            .sparse = true,
                            .mapped_bytes = 1048576,
                            .bytes_sent = 65536,
                            .blocks_skipped = 15,
                            .result = PELKO_OK,
                            .detail = "",
                            .rate = 2097152.0};
    return record;
}

// Has both a station and a tag. The failure cases pass an empty origin instead, to see both as
// null.
const record_origin origin{.station_id = "line-3", .tag = "lot 42"};

} // namespace

TEST(RunRecord, WholeRecordIsOneJsonObject) {
    // The text is compared whole, so the order of the members and the three decimals of seconds
    // and rate are fixed as well. A member added or moved in the record has to be changed here
    // too. PELKO_TOOL_VERSION is joined to its neighbours by the compiler, so it must be a string
    // literal.
    EXPECT_EQ(
        json_object(record_fields(sample_record(), origin)),
        "{\"schema\":2,\"tool_version\":\"" PELKO_TOOL_VERSION "\",\"station_id\":\"line-3\","
        "\"tag\":\"lot 42\",\"operation\":\"write\",\"started\":\"2026-12-17T15:24:05.123Z\","
        "\"ended\":\"2026-12-17T15:24:07.623Z\",\"seconds\":2.500,\"path\":\"1-1\","
        "\"serial\":\"AB\\\"12\\u000a\",\"product_id\":10002,\"board_version\":\"v1.4\","
        "\"flash_size_bytes\":67108864,\"emmc_life_a\":null,\"emmc_life_b\":null,"
        "\"emmc_pre_eol\":null,\"bridge_serial\":null,\"board_notes\":null,\"image\":\"image.xz\","
        "\"image_size_bytes\":4194304,\"image_sha256\":"
        "\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\",\"bytes_written\":4194304,"
        "\"sparse\":true,\"mapped_bytes\":1048576,\"verified\":true,\"verified_by\":\"board_digest\","
        "\"result\":\"ok\",\"exit_code\":0,"
        "\"detail\":\"\",\"rate_bytes_per_second\":2097152.000,\"input_format\":\"bmap\","
        "\"input_compression\":\"xz\",\"bytes_sent\":65536,\"blocks_skipped\":15}");
}

TEST(RunRecord, FailuresAndMissingValues) {
    // Each outcome runs to the closing brace, so it also fixes the members after the detail. The
    // bytes sent and blocks skipped stay in the record of a failure.
    struct {
        pelko_status result;
        const char* detail;
        const char* outcome; // from "verified" on
    } failures[] = {
        {PELKO_ERROR_VERIFY, "first difference at byte 7",
         "\"verified\":false,\"verified_by\":null,\"result\":\"verify_mismatch\",\"exit_code\":11,"
         "\"detail\":\"first difference at byte 7\",\"rate_bytes_per_second\":null,"
         "\"input_format\":\"bmap\",\"input_compression\":\"xz\",\"bytes_sent\":65536,\"blocks_skipped\":"
         "15}"},
        {PELKO_ERROR_INTERRUPTED, "interrupted, image incomplete",
         "\"verified\":false,\"verified_by\":null,\"result\":\"interrupted\",\"exit_code\":130,"
         "\"detail\":\"interrupted, image incomplete\",\"rate_bytes_per_second\":null,"
         "\"input_format\":\"bmap\",\"input_compression\":\"xz\",\"bytes_sent\":65536,\"blocks_skipped\":"
         "15}"},
    };
    for (const auto& f : failures) {
        operation_record record = sample_record();
        // False is a value of its own and is written as false, whereas the cleared verified_by and
        // the reset rate below become null.
        record.verified = false;
        record.verified_by.clear();
        record.rate.reset();
        record.result = f.result;
        record.detail = f.detail;
        // The empty origin gives null for the station and the tag; the members stay in the line.
        std::string line = json_object(record_fields(record, {}));
        EXPECT_NE(line.find("\"station_id\":null,\"tag\":null,"), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(f.outcome)) << line;
    }
    // A failure before any board was reached (no board found) has none of a board's fields.
    operation_record none{.operation = "info", .result = PELKO_ERROR_NO_BOARD, .detail = "no board attached"};
    std::string line = json_object(record_fields(none, origin));
    // Missing values are written as null, not left out, so a reader finds the same keys in each
    // record. The quotes around the name keep "image" from matching image_size_bytes.
    for (const char* field :
         {"started", "ended", "seconds", "path", "serial", "product_id", "board_version", "flash_size_bytes",
          "image", "image_size_bytes", "input_format", "input_compression", "bytes_sent", "blocks_skipped"})
        EXPECT_NE(line.find("\"" + std::string(field) + "\":null"), std::string::npos)
            << field << ": " << line;
    // The result, exit code and detail are there even with no board to report on.
    EXPECT_NE(line.find("\"result\":\"no_board\",\"exit_code\":3,\"detail\":\"no board attached\""),
              std::string::npos)
        << line;
}
