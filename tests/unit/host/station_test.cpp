// A station told to write an image it cannot open says so at once, before any board arrives.
#include <gtest/gtest.h>

#include "station.h"

TEST(Station, AnImageItCannotOpenEndsItAtOnce) {
    cli_options options;
    std::string detail;
    ASSERT_EQ(parse_command_line({"station", "/nonexistent/image.bin"}, &options, &detail), PELKO_OK) << detail;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_station(options), pelko_exit_code(PELKO_ERROR_FILE));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("opening /nonexistent/image.bin"), std::string::npos);
}
