// What a station hands to the viewers of its page: the latest snapshot of its live state (each one
// numbered) and the records of the boards done so far. The station only stores into it, under a lock
// held for a copy; viewers wait for a snapshot newer than the one they showed and, when they fall
// behind, skip to the latest: the buffer is one snapshot, so no viewer can hold the station up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

struct station_feed {
    std::mutex lock; // guards everything below
    std::condition_variable changed;
    std::string snapshot;  // JSON, live_snapshot_json
    uint64_t sequence = 0; // of snapshot: 0 while none was published
    std::string records;   // JSON lines, as --log keeps them
    bool closed = false;   // the station ended: viewers finish
};

void publish_snapshot(station_feed* feed, const std::string& snapshot);
void add_record(station_feed* feed, const std::string& record_json);
// Wakes every viewer to finish.
void close_feed(station_feed* feed);

// Waits up to limit for a snapshot newer than *seen; copies it and its number to *seen. False when
// none came in time or the feed is closed (after its last snapshot was taken).
bool next_snapshot(station_feed* feed, uint64_t* seen, std::chrono::milliseconds limit,
                   std::string* snapshot);
bool feed_closed(station_feed* feed);
std::string feed_snapshot(station_feed* feed);
std::string feed_records(station_feed* feed);

// One Server-Sent Event: "event: NAME", a "data: " line per line of data, a blank line.
std::string server_sent_event(const std::string& name, const std::string& data);
