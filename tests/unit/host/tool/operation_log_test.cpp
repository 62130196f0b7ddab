// The --log file: lines appended from several threads at once arrive whole, one per call, and a line
// that a killed run left cut is ended first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "operation_log.h"
#include "temp_file.h"

namespace {

std::string sample_line(char fill = 'a', size_t length = 40) {
    return "{\"serial\":\"" + std::string(length, fill) + "\"}\n";
}

} // namespace

TEST(OperationLog, ParallelAppendsNeverInterleave) {
    std::string path = temp_file_with("");
    operation_log log;
    std::string detail;
    ASSERT_EQ(PELKO_OK, open_operation_log(path, &log, &detail)) << detail;
    constexpr int threads = 6, records = 40;
    std::set<std::string> expected;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // Lines longer than a page, so a torn write would show.
        std::string line = sample_line(char('a' + t), 5000);
        expected.insert(line);
        writers.emplace_back([&log, line] {
            std::string error;
            for (int i = 0; i < records; ++i)
                EXPECT_EQ(PELKO_OK, append_log_line(&log, line, &error)) << error;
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
        ASSERT_EQ(PELKO_OK, append_log_line(&log, sample_line(), &detail)) << detail;
        close_operation_log(&log);
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        EXPECT_EQ(kept + sample_line(), text.str()) << before;
        unlink(path.c_str());
    }
    EXPECT_EQ(PELKO_ERROR_FILE, open_operation_log("/tmp", &log, &detail));
    EXPECT_NE(std::string::npos, detail.find("/tmp")) << detail;
}
