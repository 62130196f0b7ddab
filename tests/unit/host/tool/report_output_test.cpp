// Results for people and for scripts: a report's JSON and text, the --all summary.
#include <gtest/gtest.h>

#include "report_output.h"

namespace {

// Builds one board's report for a given status. The status goes into both the report and its
// record, and the detail is empty only for PELKO_OK. The five fields cover the cases the outputs
// treat differently: an empty first string keeps a field out of the JSON, an empty second string
// puts its value in parentheses after the row before, and the final true makes the JSON value a
// bare number.
board_report sample_report(pelko_status status) {
    // The serial holds a quote, so the JSON tests see it escaped and the text test sees it as it
    // is.
    board_record board{1, "1-1", 0x2712, "high", PELKO_OK, "AB\"12", "Pelko Pro DFU"};
    std::string detail = status == PELKO_OK ? "" : "first difference at byte 7";
    return {board,
            status,
            detail,
            {{"", "Version", "v1.4", false},
             {"bytes_read", "Bytes read", "1024", true},
             {"", "eMMC pre-EOL", "0x01", false},
             {"emmc_pre_eol_text", "", "normal", false},
             {"", "Write rate", "5.00 MiB/s", false}},
            1.5,
            {.operation = "info",
             .path = "1-1",
             .serial = "AB\"12",
             .product_id = 0x2712,
             .board_version = "v1.4",
             .emmc_pre_eol = 1,
             .result = status,
             .detail = detail}};
}

} // namespace

// The report's JSON is the record, then the command's own fields; a field the record carries is
// given once.
TEST(ReportOutput, ReportJsonIsTheRecordAndTheCommandsFields) {
    const record_origin origin{.station_id = "s1", .tag = {}};
    std::string json = report_json(sample_report(PELKO_OK), origin);
    // rfind with position 0 can match only at the start, so this is a prefix test. It stops before
    // the version's value, which may change.
    EXPECT_EQ(json.rfind("{\"schema\":2,\"tool_version\":", 0), 0u) << json;
    EXPECT_NE(json.find(",\"operation\":\"info\","), std::string::npos) << json;
    // 0x2712 is written in decimal, 10002, and the quote in the serial gets a backslash.
    EXPECT_NE(
        json.find(
            ",\"path\":\"1-1\",\"serial\":\"AB\\\"12\",\"product_id\":10002,\"board_version\":\"v1.4\","),
        std::string::npos)
        << json;
    // The comma after the 1 matters: without it a 10, or any longer number that starts with 1,
    // would match too.
    EXPECT_NE(json.find(",\"emmc_pre_eol\":1,"), std::string::npos) << json;
    // Pins the end of the object, so nothing may follow the command's fields. Record values the
    // sample leaves unset come out as null rather than being left out, and bytes_read is a number
    // while emmc_pre_eol_text is a string.
    EXPECT_TRUE(
        json.ends_with(",\"result\":\"ok\",\"exit_code\":0,\"detail\":\"\",\"rate_bytes_per_second\":null,"
                       "\"input_format\":null,\"input_compression\":null,\"bytes_sent\":null,"
                       "\"blocks_skipped\":null,\"bytes_read\":1024,\"emmc_pre_eol_"
                       "text\":\"normal\"}"))
        << json;
    // The opening quote is part of the search, so tool_version and board_version do not match. The
    // Version row is for the text only.
    EXPECT_EQ(json.find("\"version\""), std::string::npos) << json;
    std::string failed = report_json(sample_report(PELKO_ERROR_VERIFY), origin);
    EXPECT_NE(
        failed.find(
            "\"result\":\"verify_mismatch\",\"exit_code\":11,\"detail\":\"first difference at byte 7\""),
        std::string::npos)
        << failed;
}

TEST(ReportOutput, TextPutsMeaningBesideItsRawValue) {
    // Five fields give four rows: "normal", which has no label of its own, joins the 0x01 before
    // it. The serial's quote stays unescaped here.
    EXPECT_EQ(report_text(sample_report(PELKO_OK)), "Board 1-1 (serial AB\"12)\n"
                                                    "  Version: v1.4\n"
                                                    "  Bytes read: 1024\n"
                                                    "  eMMC pre-EOL: 0x01 (normal)\n"
                                                    "  Write rate: 5.00 MiB/s\n");
}

TEST(ReportOutput, LongTextsAreNeverCut) {
    const std::string product(300, 'P');
    board_record board{1, "1-1", 0x2712, "high", PELKO_OK, "4A3B2C1D", product};
    std::string list = board_list_text({board});
    // A single space follows the 300 letters, so a product wider than its column pushes the later
    // columns to the right and loses nothing.
    EXPECT_NE(list.find(product + " 0x2712   high\n"), std::string::npos) << list;
    board_report report = sample_report(PELKO_ERROR_IO);
    report.detail = std::string(600, 'd');
    // The line end right after the detail shows that its last characters are there too.
    EXPECT_NE(summary_text({report}).find(report.detail + "\n"), std::string::npos);
}

TEST(ReportOutput, SummaryIsOkOnlyWhenEveryBoardIs) {
    std::vector<board_report> reports = {sample_report(PELKO_OK), sample_report(PELKO_OK)};
    // The summary starts with the overall result and its exit code, ahead of the boards' own
    // results.
    EXPECT_EQ(
        summary_json(reports, {}).rfind("{\"schema\":2,\"result\":\"ok\",\"exit_code\":0,\"results\":[{", 0),
        0u);
    // One failure among the two boards is enough: its link_lost and exit code 7 replace the
    // overall ok and 0.
    reports[1] = sample_report(PELKO_ERROR_LINK_LOST);
    EXPECT_EQ(summary_json(reports, {})
                  .rfind("{\"schema\":2,\"result\":\"link_lost\",\"exit_code\":7,\"results\":[{", 0),
              0u);
    std::string table = summary_text(reports);
    EXPECT_NE(table.find("link_lost"), std::string::npos);
    EXPECT_NE(table.find("ok "), std::string::npos);
    // A board that never gave its serial keeps the table's columns.
    reports[1].board.serial.clear();
    // "unreadable" stands in for the empty serial. The leading line end ties the match to the
    // start of a row, and the spaces fix the columns: 11 characters for the path, 13 for the
    // serial.
    EXPECT_NE(summary_text(reports).find("\n1-1        unreadable   link_lost "), std::string::npos);
}

TEST(ReportOutput, OtherDevicesAreListedApart) {
    board_record board{.bus = 1,
                       .path = "1-1",
                       .product_id = 0x2712,
                       .speed = "high",
                       .access = PELKO_OK,
                       .serial = "4A3B2C1D",
                       .product = "Pelko Pro DFU"};
    // Has a product name although the text must not show it, so that its absence can be checked
    // below.
    board_record other{.bus = 1,
                       .path = "1-2",
                       .product_id = 0x2711,
                       .speed = "high",
                       .access = PELKO_OK,
                       .serial = "",
                       .product = "Boot ROM",
                       .other_device = true};
    std::string text = board_list_text({board, other});
    EXPECT_NE(text.find("4A3B2C1D"), std::string::npos) << text;
    EXPECT_NE(text.find("Not a service-link device: 1-2 (0x0a5c:2711)"), std::string::npos) << text;
    EXPECT_EQ(text.find("Boot ROM"), std::string::npos) << text;
    // Other devices do not count as boards: with nothing else on the bus the list still says that
    // no board is attached.
    EXPECT_EQ(board_list_text({other}), "No board attached.\nNot a service-link device: 1-2 (0x0a5c:2711)\n");
    std::string json = board_list_json({board, other});
    EXPECT_NE(json.find("\"boards\":[{\"path\":\"1-1\""), std::string::npos) << json;
    // The closing bracket shows that the device is the only entry and has just these members, with
    // its ID both as decimal 10001 and as hex text.
    EXPECT_NE(
        json.find(
            "\"other_devices\":[{\"path\":\"1-2\",\"product_id\":10001,\"product_id_hex\":\"0x2711\"}]"),
        std::string::npos)
        << json;
}

// A failure's headline names its cause and the fix where the detail tells the cause, and the
// detail follows as it came; a usage failure under --json is a usage record naming no command it
// did not get.
TEST(ReportOutput, FailureHeadlinesSayCauseAndFix) {
    // The status alone does not choose the headline. PELKO_ERROR_BAD_IMAGE leads to --no-bmap,
    // --sha256 or advice about the file, depending on the words of the detail, so a reworded
    // detail can lose its advice.
    struct {
        pelko_status status;
        std::string detail;
        const char* headline_has;
    } cases[] = {
        {PELKO_ERROR_BAD_IMAGE, "bad/badsum.bmap: block map: the file's checksum is wrong", "--no-bmap"},
        {PELKO_ERROR_BAD_IMAGE, "image.img does not match its block map image.img.bmap: blocks 0-3",
         "--no-bmap"},
        {PELKO_ERROR_FILE, "missing.bmap: No such file or directory", "--no-bmap"},
        {PELKO_ERROR_BAD_IMAGE, "image.img has SHA-256 ab, not the expected cd", "--sha256"},
        {PELKO_ERROR_BAD_IMAGE, "image.img (9 bytes) is larger than the board's flash (4 bytes)",
         "image meant for this board"},
        {PELKO_ERROR_BAD_IMAGE, "image.xz ends in the middle of its xz data: the file is truncated",
         "fetch or build it again"},
        {PELKO_ERROR_WRONG_BOARD, "the board's eMMC pre-EOL state is urgent (0x03): ...", "--allow-worn"},
        {PELKO_ERROR_WRONG_BOARD, "the manifest names no image for product 0x2710", "add a rule"},
        {PELKO_ERROR_LINK_LOST, "the board went away (link_lost) during the start of the upload",
         "The board went away during the operation"},
    };
    for (auto& c : cases) {
        std::string text = failure_text(c.status, c.detail);
        std::string headline = text.substr(0, text.find('\n'));
        EXPECT_NE(headline.find(c.headline_has), std::string::npos) << headline;
        // Pins the whole layout: prefix and headline on the first line, then the unchanged detail
        // indented by two spaces.
        EXPECT_EQ(text, "pelkodfu: " + failure_headline(c.status, c.detail) + "\n  " + c.detail + "\n");
        // None of the details above holds a request name, so a match could come only from the
        // headline.
        EXPECT_EQ(text.find("ORLIX_"), std::string::npos) << text;
    }
    cli_options options;
    options.json = true;
    std::string json = failure_json(options, PELKO_ERROR_USAGE, "unknown command bogus");
    EXPECT_NE(json.find("\"operation\":null,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"result\":\"usage\",\"exit_code\":2,"), std::string::npos) << json;
    // With the command known, the usage record names it even though a later option was wrong.
    options.command = cli_command::write;
    json = failure_json(options, PELKO_ERROR_USAGE, "unknown option --nobmap");
    EXPECT_NE(json.find("\"operation\":\"write\","), std::string::npos) << json;
}
