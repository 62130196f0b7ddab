/*
 * Serves the embedded files and the feed's state from one HTTP server whose accept loop runs on a
 * thread of its own. Requests read the feed and change nothing but the count of open event
 * streams. That count, under the page's lock, lets closing wait for streams to finish. Opening
 * must bind before the thread starts; closing must end the feed before it stops the server, or
 * streams would be cut off without their last event.
 */
#include <httplib.h>

#include <cstring>
#include <thread>

#include "station_page.h"
#include "station_page_files.h"

struct station_page {
    httplib::Server server;
    // Not owned: the feed must outlive the page, which closes it but does not free it.
    station_feed* feed;
    std::thread listener;
    std::mutex lock; // guards streams
    std::condition_variable ended;
    int streams = 0; // viewers of /events now
};

namespace {

// A viewer of /events sees the latest state at once, then each newer one; a comment keeps a quiet
// link open, and "end" tells it the station stopped. Closing waits that long at most for the viewers
// to take their "end".
constexpr std::chrono::milliseconds EVENT_WAIT{1000};
// Longer than EVENT_WAIT, so a stream that waits out its full second still has time to send "end".
constexpr std::chrono::milliseconds END_WAIT{2000};

void serve_events(station_page* page, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    // The provider runs after this function has returned, so its position in the feed is shared by
    // the lambda's copies instead of living on this stack.
    auto seen = std::make_shared<uint64_t>(0);
    station_feed* feed = page->feed;
    {
        std::lock_guard<std::mutex> guard(page->lock);
        ++page->streams;
    }
    // The library calls this when the response is over, whether it succeeded or not, so each
    // increment above is matched.
    auto released = [page](bool) {
        {
            std::lock_guard<std::mutex> guard(page->lock);
            --page->streams;
        }
        page->ended.notify_all();
    };
    response.set_chunked_content_provider(
        "text/event-stream",
        [feed, seen](size_t, httplib::DataSink& sink) {
            std::string snapshot, event;
            // Whether the feed is closed is asked only when no newer snapshot came within
            // EVENT_WAIT.
            if (next_snapshot(feed, seen.get(), EVENT_WAIT, &snapshot))
                event = server_sent_event("state", snapshot);
            else if (feed_closed(feed))
                event = server_sent_event("end", "");
            else
                event = ": quiet\n\n";
            // A failed write means that the viewer has gone; false ends the stream.
            if (!sink.write(event.data(), event.size())) return false;
            if (event.rfind("event: end", 0) == 0) sink.done();
            return true;
        },
        released);
}

void add_routes(station_page* page) {
    station_feed* feed = page->feed;
    for (size_t i = 0; i < station_page_file_count; ++i) {
        const page_file& file = station_page_files[i];
        // The reference stays valid because it points into the static file table, not at a local
        // copy.
        auto serve = [&file](const httplib::Request&, httplib::Response& response) {
            response.set_content(reinterpret_cast<const char*>(file.bytes), file.size, file.type);
        };
        page->server.Get(file.path, serve);
        if (strcmp(file.path, "/station.html") == 0) page->server.Get("/", serve);
    }
    page->server.Get("/events", [page](const httplib::Request&, httplib::Response& response) {
        serve_events(page, response);
    });
    page->server.Get("/state.json", [feed](const httplib::Request&, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        response.set_content(feed_snapshot(feed), "application/json");
    });
    page->server.Get("/records.jsonl", [feed](const httplib::Request&, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        response.set_content(feed_records(feed), "application/jsonl");
    });
}

} // namespace

pelko_status open_station_page(const std::string& address, unsigned port, station_feed* feed,
                               station_page** page, std::string* url, std::string* detail) {
    auto made = std::make_unique<station_page>();
    made->feed = feed;
    // An open /events stream holds its pool thread until it ends, so the pool's size is the limit
    // on viewers. The server takes ownership of the pool.
    made->server.new_task_queue = [] { return new httplib::ThreadPool(STATION_PAGE_VIEWERS); };
    // The library's default adds SO_REUSEPORT, with which a second station would share a port in use.
    made->server.set_socket_options([](socket_t socket) {
        int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    add_routes(made.get());
    int bound = port == 0 ? made->server.bind_to_any_port(address) : int(port);
    if (bound < 0 || (port != 0 && !made->server.bind_to_port(address, int(port)))) {
        *detail = "the page cannot be served on " + address + ":" + std::to_string(port) +
                  ": the port is in use (or the address is not one of this machine's); choose another "
                  "with --http [ADDR:]PORT";
        return PELKO_ERROR_USAGE;
    }
    std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
    *url = "http://" + host + ":" + std::to_string(bound) + "/";
    station_page* serving = made.release();
    serving->listener = std::thread([serving] { serving->server.listen_after_bind(); });
    *page = serving;
    return PELKO_OK;
}

void close_station_page(station_page* page) {
    if (!page) return;
    close_feed(page->feed);
    {
        // The wait gives up the lock while it sleeps, so the streams can count themselves out.
        std::unique_lock<std::mutex> guard(page->lock);
        page->ended.wait_for(guard, END_WAIT, [page] { return page->streams == 0; });
    }
    page->server.stop();
    // The thread uses page->server, so it must have ended before the page is deleted.
    page->listener.join();
    delete page;
}
