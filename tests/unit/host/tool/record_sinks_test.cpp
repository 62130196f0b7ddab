// Where a record goes: the journal's fields (upper-case names, plain values, null fields left out, a
// one-line MESSAGE) and the --log line, which is the --json object.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#if defined(__linux__)
#include <sys/socket.h>
#include <sys/un.h>
#endif

#include "platform.h"
#include "record_sinks.h"
#include "report_output.h"
#include "temp_file.h"

namespace {

// Builds one failed write and checks the forms it is kept in: the list of journal fields and the
// line appended to the log file. Both tests start from failed_report, so a change to its values
// must be carried into the expected texts. The last test covers the check that decides whether a
// journal can be used at all, with a local socket playing the journal on Linux.
board_report failed_report() {
    board_report report{};
    report.board = {1, "1-1.2", 0x2712, "high", PELKO_OK, "4A3B", "Pelko Pro DFU"};
    report.status = PELKO_ERROR_LINK_LOST;
    report.detail = "the board went away\nafter 20480 bytes";
    // The record takes its detail from the report, so report.detail has to be set before this. Its
    // line break stays in PELKO_DETAIL but becomes a space in the one-line MESSAGE.
    report.record = {.operation = "write",
                     .path = "1-1.2",
                     .serial = "4A3B",
                     .product_id = 0x2712,
                     .image_name = "image.xz",
                     .image_size = 65536,
                     .bytes_written = 20480,
                     .result = PELKO_ERROR_LINK_LOST,
                     .detail = report.detail};
    report.fields.push_back(
        {.key = "image_format", .label = "Image format", .value = "xz", .is_number = false});
    // A field with an empty key has only a label for people: it adds nothing to the JSON line,
    // which still ends with image_format.
    report.fields.push_back({.key = "", .label = "Image", .value = "image.xz", .is_number = false});
    return report;
}

// Compares whole entries, name and value together, so a field with a longer or shorter value does
// not count as found.
bool has(const std::vector<std::string>& entry, const std::string& field) {
    return std::find(entry.begin(), entry.end(), field) != entry.end();
}

} // namespace

TEST(RecordSinks, JournalFieldsAreTheRecordsInUpperCase) {
    std::vector<std::string> entry = journal_fields(failed_report(), {.station_id = "line-3", .tag = ""});
    for (const char* field :
         {"PELKO_SCHEMA=2", "PELKO_STATION_ID=line-3", "PELKO_OPERATION=write", "PELKO_PATH=1-1.2",
          "PELKO_SERIAL=4A3B", "PELKO_PRODUCT_ID=10002", "PELKO_IMAGE=image.xz",
          "PELKO_IMAGE_SIZE_BYTES=65536", "PELKO_BYTES_WRITTEN=20480", "PELKO_VERIFIED=false",
          "PELKO_RESULT=link_lost", "PELKO_EXIT_CODE=7",
          "PELKO_DETAIL=the board went away\nafter 20480 bytes", "PELKO_IMAGE_FORMAT=xz",
          "MESSAGE=pelkodfu write 1-1.2 4A3B: link_lost, the board went away after 20480 bytes", "PRIORITY=3",
          "SYSLOG_IDENTIFIER=pelkodfu"})
        EXPECT_TRUE(has(entry, field)) << field;
    // Fields without a value (no tag, no version asked, no verification) are left out, not empty.
    for (const std::string& field : entry) {
        EXPECT_FALSE(field.starts_with("PELKO_TAG=")) << field;
        EXPECT_FALSE(field.starts_with("PELKO_BOARD_VERSION=")) << field;
        EXPECT_FALSE(field.starts_with("PELKO_VERIFIED_BY=")) << field;
        // The first '=' must also be the first character outside the allowed set, so a lower-case
        // letter or hyphen in a name fails. For "PELKO_STATION_ID=line-3" both searches give 16.
        EXPECT_EQ(field.find('='), field.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_")) << field;
    }
}

TEST(RecordSinks, LogLineIsTheJsonRecord) {
    std::string path = temp_file_with("");
    operation_log log;
    std::string detail;
    ASSERT_EQ(PELKO_OK, open_operation_log(path, &log, &detail)) << detail;
    cli_options options{.command = cli_command::write, .origin = {.station_id = "s", .tag = "t"}};
    board_report report = failed_report();
    ASSERT_EQ(PELKO_OK, keep_record(options, &log, report, &detail)) << detail;
    // Closed before the file is read back, so the comparison sees the finished line.
    close_operation_log(&log);
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    // The file began empty, so equality also shows that one record adds exactly one line and
    // nothing else. The same origin must go to both sides, since station and tag are part of the
    // object.
    EXPECT_EQ(text.str(), report_json(report, options.origin) + "\n");
    EXPECT_NE(text.str().find(",\"image_format\":\"xz\"}"), std::string::npos) << text.str();
    unlink(path.c_str());
}

// --journal is refused up front where no journal listens, and taken where one does.
TEST(RecordSinks, JournalIsRefusedWhereNoneListens) {
    cli_options options;
    std::string detail;
    EXPECT_EQ(check_journal(options, &detail), PELKO_OK) << "without --journal nothing is asked";
#if defined(__linux__) && !defined(PELKO_GENERIC_POSIX)
    temp_dir dir;
    const std::string socket_path = dir.path + "/socket";
    std::string why;
    // Nothing exists at this path yet, and the reason has to name the path that was tried.
    EXPECT_FALSE(platform_journal_ready(&why, socket_path.c_str()));
    EXPECT_NE(why.find("no systemd journal runs here (" + socket_path), std::string::npos) << why;
    int journal = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(journal, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    // Binding creates the socket at the path, and that is enough for the check to succeed: nothing
    // here ever reads from it.
    ASSERT_EQ(bind(journal, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(platform_journal_ready(&why, socket_path.c_str())) << why;
    close(journal);
#else
    std::string why;
    EXPECT_FALSE(platform_journal_ready(&why));
    // Now the journal is asked for, so the check that passed above must fail and point to --log
    // FILE as the other way to keep records.
    options.journal = true;
    EXPECT_EQ(check_journal(options, &detail), PELKO_ERROR_FILE);
    EXPECT_NE(detail.find("--log FILE"), std::string::npos) << detail;
#endif
}
