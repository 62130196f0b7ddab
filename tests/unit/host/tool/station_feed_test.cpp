// What the page's viewers read: a viewer that falls behind skips to the latest snapshot (the station
// never waits for it), a closed feed still hands over its last snapshot, then ends; the records
// gather line by line; a Server-Sent Event carries each line of its data.
#include <gtest/gtest.h>

#include "station_feed.h"

using namespace std::chrono_literals;

TEST(StationFeed, AViewerBehindSkipsToTheLatestSnapshot) {
    station_feed feed;
    uint64_t seen = 0;
    std::string snapshot;
    EXPECT_FALSE(next_snapshot(&feed, &seen, 0ms, &snapshot));
    for (const char* state : {"{\"done\":1}", "{\"done\":2}", "{\"done\":3}"})
        publish_snapshot(&feed, state);
    ASSERT_TRUE(next_snapshot(&feed, &seen, 0ms, &snapshot));
    EXPECT_EQ(snapshot, "{\"done\":3}");
    EXPECT_EQ(seen, 3u);
    EXPECT_FALSE(next_snapshot(&feed, &seen, 0ms, &snapshot));
    // A second viewer starts from the latest too.
    uint64_t other = 0;
    ASSERT_TRUE(next_snapshot(&feed, &other, 0ms, &snapshot));
    EXPECT_EQ(snapshot, "{\"done\":3}");
    EXPECT_EQ(feed_snapshot(&feed), "{\"done\":3}");

    publish_snapshot(&feed, "{\"done\":4}");
    close_feed(&feed);
    EXPECT_TRUE(feed_closed(&feed));
    ASSERT_TRUE(next_snapshot(&feed, &seen, 0ms, &snapshot));
    EXPECT_EQ(snapshot, "{\"done\":4}");
    // Closed: no wait at all, even with a long limit.
    EXPECT_FALSE(next_snapshot(&feed, &seen, 1h, &snapshot));
}

TEST(StationFeed, RecordsGatherAsLinesAndEventsCarryEachLineOfData) {
    station_feed feed;
    EXPECT_EQ(feed_records(&feed), "");
    add_record(&feed, "{\"serial\":\"A\"}");
    add_record(&feed, "{\"serial\":\"B\"}");
    EXPECT_EQ(feed_records(&feed), "{\"serial\":\"A\"}\n{\"serial\":\"B\"}\n");

    struct {
        const char* name;
        const char* data;
        const char* event;
    } cases[] = {
        {"state", "{\"done\":1}", "event: state\ndata: {\"done\":1}\n\n"},
        {"end", "", "event: end\ndata: \n\n"},
        {"state", "a\nb\n", "event: state\ndata: a\ndata: b\ndata: \n\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(server_sent_event(c.name, c.data), c.event) << c.data;
}
