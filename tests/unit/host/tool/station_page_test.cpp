// The station's page over loopback: the page and its files, the snapshot and the records as the feed
// holds them, nothing but reading, a port in use refused; a viewer of /events gets the latest state at
// once, each newer one, and "end" when the station stops. A build without the HTTP library says it
// has no page.
#include <gtest/gtest.h>

#include <thread>

#include "eventually.h"
#include "station_page.h"

#ifdef PELKO_STATION_PAGE
#include <httplib.h>

namespace {

int port_of(const std::string& url) {
    return std::stoi(url.substr(url.rfind(':') + 1));
}

} // namespace

TEST(StationPage, ServesThePageTheSnapshotAndTheRecordsReadOnly) {
    station_feed feed;
    publish_snapshot(&feed, "{\"done\":0}");
    add_record(&feed, "{\"serial\":\"A\"}");
    station_page* page = nullptr;
    std::string url, detail;
    ASSERT_EQ(open_station_page("127.0.0.1", 0, &feed, &page, &url, &detail), PELKO_OK) << detail;
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    httplib::Client client("127.0.0.1", port_of(url));
    struct {
        const char* path;
        int status;
        const char* type;
        const char* holds;
    } cases[] = {
        {"/", 200, "text/html", "<script src=\"/station.js\">"},
        {"/station.css", 200, "text/css", "--fail"},
        {"/station.js", 200, "text/javascript", "new EventSource(\"/events\")"},
        {"/state.json", 200, "application/json", "{\"done\":0}"},
        {"/records.jsonl", 200, "application/jsonl", "{\"serial\":\"A\"}\n"},
        {"/anything-else", 404, "", ""},
    };
    for (const auto& c : cases) {
        httplib::Result result = client.Get(c.path);
        ASSERT_TRUE(result) << c.path;
        EXPECT_EQ(result->status, c.status) << c.path;
        EXPECT_EQ(result->get_header_value("Content-Type").rfind(c.type, 0), 0u) << c.path;
        EXPECT_NE(result->body.find(c.holds), std::string::npos) << c.path << ": " << result->body;
    }
    for (const char* path : {"/", "/state.json", "/events"}) {
        httplib::Result posted = client.Post(path, "stop", "text/plain");
        ASSERT_TRUE(posted) << path;
        EXPECT_GE(posted->status, 400) << path;
    }
    station_page* second = nullptr;
    EXPECT_EQ(open_station_page("127.0.0.1", unsigned(port_of(url)), &feed, &second, &url, &detail),
              PELKO_ERROR_USAGE);
    EXPECT_NE(detail.find("in use"), std::string::npos) << detail;
    close_station_page(page);
}

TEST(StationPage, EventsFollowTheFeedAndEndWhenTheStationStops) {
    station_feed feed;
    publish_snapshot(&feed, "{\"done\":0}");
    station_page* page = nullptr;
    std::string url, detail;
    ASSERT_EQ(open_station_page("127.0.0.1", 0, &feed, &page, &url, &detail), PELKO_OK) << detail;
    int port = port_of(url);
    // A viewer sees the state it arrived to, then the next: it stops reading once it saw both.
    std::string seen;
    bool published = false;
    httplib::Client client("127.0.0.1", port);
    client.Get("/events", [&](const char* data, size_t length) {
        seen.append(data, length);
        if (!published && seen.find("\"done\":0}\n\n") != std::string::npos) {
            publish_snapshot(&feed, "{\"done\":1}");
            published = true;
        }
        return seen.find("\"done\":1") == std::string::npos;
    });
    EXPECT_EQ(seen.rfind("event: state\ndata: {\"done\":0}\n\n", 0), 0u) << seen;
    EXPECT_NE(seen.find("event: state\ndata: {\"done\":1}\n\n"), std::string::npos) << seen;

    // One that stays to the end gets the station's last state, then "end".
    std::string stayed;
    std::mutex lock;
    std::thread viewer([&] {
        httplib::Client last("127.0.0.1", port);
        last.Get("/events", [&](const char* data, size_t length) {
            std::lock_guard<std::mutex> guard(lock);
            stayed.append(data, length);
            return true;
        });
    });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> guard(lock);
        return stayed.find("\"done\":1") != std::string::npos;
    }));
    publish_snapshot(&feed, "{\"done\":2}");
    close_station_page(page);
    viewer.join();
    EXPECT_NE(stayed.find("data: {\"done\":2}\n\n"), std::string::npos) << stayed;
    EXPECT_NE(stayed.find("event: end\n"), std::string::npos) << stayed;
}
#else
TEST(StationPage, ABuildWithoutTheHttpLibrarySaysItHasNoPage) {
    station_feed feed;
    station_page* page = nullptr;
    std::string url, detail;
    EXPECT_EQ(open_station_page("127.0.0.1", 8080, &feed, &page, &url, &detail), PELKO_ERROR_USAGE);
    EXPECT_NE(detail.find("has no page"), std::string::npos) << detail;
    EXPECT_EQ(page, nullptr);
}
#endif
