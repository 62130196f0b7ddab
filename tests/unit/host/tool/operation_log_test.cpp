// The --log record: the exact line a record makes (device texts escaped), and lines appended from
// several threads at once arrive whole, one per call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "operation_log.h"
#include "temp_file.h"

namespace {

operation_record sample_record() {
    auto start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797521045123));
    return {"write",
            start,
            start + std::chrono::milliseconds(2500),
            "1-1",
            "AB\"12\n",
            "v1.4",
            "image.xz",
            "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
            4194304,
            4194304,
            2.0,
            true,
            PELKO_OK,
            "",
            "board_digest",
            true,
            1048576};
}

} // namespace

TEST(OperationLog, RecordIsOneJsonLine) {
    operation_record record = sample_record();
    EXPECT_EQ(
        "{\"operation\":\"write\",\"started\":\"2026-12-17T15:24:05.123Z\",\"ended\":\"2026-12-17T15:24:07."
        "623Z\",\"path\":\"1-1\",\"serial\":\"AB\\\"12\\u000a\",\"board_version\":\"v1.4\",\"image\":"
        "\"image.xz\",\"image_size\":4194304,\"image_sha256\":"
        "\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\",\"bytes_written\":4194304,"
        "\"sparse\":true,\"mapped_bytes\":1048576,"
        "\"verified_by\":\"board_digest\",\"verified\":true,\"result\":\"ok\",\"exit_code\":0,\"seconds\":2."
        "500,"
        "\"write_rate_bytes_per_second\":2097152.000,\"detail\":\"\"}\n",
        operation_record_line(record));
    record.verified = false;
    record.write_seconds = 0;
    // A write without verification names no method.
    record.verified_by.clear();
    EXPECT_NE(std::string::npos,
              operation_record_line(record).find("\"verified_by\":null,\"verified\":false,"));
    struct {
        pelko_status result;
        const char* detail;
        const char* outcome; // from "result" on
        const char* ending;  // from the rate on
    } failures[] = {
        {PELKO_ERROR_VERIFY, "first difference at byte 7", "\"result\":\"verify_mismatch\",\"exit_code\":11,",
         "\"write_rate_bytes_per_second\":0.000,\"detail\":\"first difference at byte 7\"}\n"},
        {PELKO_ERROR_INTERRUPTED, "interrupted, image incomplete",
         "\"result\":\"interrupted\",\"exit_code\":130,",
         "\"write_rate_bytes_per_second\":0.000,\"detail\":\"interrupted, image incomplete\"}\n"},
    };
    for (const auto& f : failures) {
        record.result = f.result;
        record.detail = f.detail;
        std::string line = operation_record_line(record);
        EXPECT_NE(std::string::npos, line.find(std::string("\"verified\":false,") + f.outcome)) << line;
        EXPECT_NE(std::string::npos, line.find(f.ending)) << line;
    }
}

TEST(OperationLog, ParallelAppendsNeverInterleave) {
    std::string path = temp_file_with("");
    operation_log log;
    std::string detail;
    ASSERT_EQ(PELKO_OK, open_operation_log(path, &log, &detail)) << detail;
    constexpr int threads = 6, records = 40;
    std::set<std::string> expected;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        operation_record record = sample_record();
        // Lines longer than a page, so a torn write would show.
        record.serial = std::string(5000, char('a' + t));
        expected.insert(operation_record_line(record));
        writers.emplace_back([&log, record] {
            std::string error;
            for (int i = 0; i < records; ++i)
                EXPECT_EQ(PELKO_OK, append_operation_record(&log, record, &error)) << error;
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    close_operation_log(&log);

    std::ifstream file(path);
    std::string line;
    int lines = 0;
    while (std::getline(file, line)) {
        ++lines;
        EXPECT_EQ(1u, expected.count(line + "\n")) << "line " << lines << " is torn: " << line.substr(0, 80);
    }
    EXPECT_EQ(threads * records, lines);
    unlink(path.c_str());
}

TEST(OperationLog, AppendsToWhatIsThereAndRefusesADirectory) {
    // What was there: whole lines, nothing, or a line cut by a run killed inside its write, which is
    // ended so that the new record is a line of its own.
    const std::pair<std::string, std::string> earlier[] = {
        {"{\"earlier\":true}\n", "{\"earlier\":true}\n"},
        {"", ""},
        {"{\"earlier\":true}\n{\"operation\":\"wri", "{\"earlier\":true}\n{\"operation\":\"wri\n"},
    };
    operation_log log;
    std::string detail;
    for (const auto& [before, kept] : earlier) {
        std::string path = temp_file_with(before);
        ASSERT_EQ(PELKO_OK, open_operation_log(path, &log, &detail)) << detail;
        ASSERT_EQ(PELKO_OK, append_operation_record(&log, sample_record(), &detail)) << detail;
        close_operation_log(&log);
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        EXPECT_EQ(kept + operation_record_line(sample_record()), text.str()) << before;
        unlink(path.c_str());
    }
    EXPECT_EQ(PELKO_ERROR_FILE, open_operation_log("/tmp", &log, &detail));
    EXPECT_NE(std::string::npos, detail.find("/tmp")) << detail;
}
