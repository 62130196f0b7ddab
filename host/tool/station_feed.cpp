/*
 * Passes snapshots and records to waiting readers through one locked feed. A new snapshot replaces
 * the last and raises sequence, by which next_snapshot tells new from seen; records only grow. The
 * feed functions take the lock themselves, so callers must not hold it.
 */
#include "station_feed.h"

void publish_snapshot(station_feed* feed, const std::string& snapshot) {
    {
        std::lock_guard<std::mutex> guard(feed->lock);
        feed->snapshot = snapshot;
        ++feed->sequence;
    }
    // Notified after the lock is released, so a woken reader need not wait for it.
    feed->changed.notify_all();
}

void add_record(station_feed* feed, const std::string& record_json) {
    std::lock_guard<std::mutex> guard(feed->lock);
    feed->records += record_json + "\n";
}

void close_feed(station_feed* feed) {
    {
        std::lock_guard<std::mutex> guard(feed->lock);
        feed->closed = true;
    }
    feed->changed.notify_all();
}

bool next_snapshot(station_feed* feed, uint64_t* seen, std::chrono::milliseconds limit,
                   std::string* snapshot) {
    std::unique_lock<std::mutex> guard(feed->lock);
    feed->changed.wait_for(guard, limit, [&] { return feed->sequence > *seen || feed->closed; });
    // Tested before closed counts, so a last snapshot is still delivered after closing.
    if (feed->sequence <= *seen) return false;
    *seen = feed->sequence;
    *snapshot = feed->snapshot;
    return true;
}

bool feed_closed(station_feed* feed) {
    std::lock_guard<std::mutex> guard(feed->lock);
    return feed->closed;
}

std::string feed_snapshot(station_feed* feed) {
    std::lock_guard<std::mutex> guard(feed->lock);
    return feed->snapshot;
}

std::string feed_records(station_feed* feed) {
    std::lock_guard<std::mutex> guard(feed->lock);
    return feed->records;
}

std::string server_sent_event(const std::string& name, const std::string& data) {
    std::string event = "event: " + name + "\n";
    // "a\nb" becomes two data lines; empty data still gets one.
    size_t start = 0;
    for (size_t end; (end = data.find('\n', start)) != std::string::npos; start = end + 1)
        event += "data: " + data.substr(start, end - start) + "\n";
    return event + "data: " + data.substr(start) + "\n\n";
}
