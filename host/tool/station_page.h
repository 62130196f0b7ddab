// The station's page over HTTP (--http): GET / (the page, served from the binary), /events (the live
// state as Server-Sent Events), /state.json (the latest snapshot) and /records.jsonl (the records so
// far), read-only, on threads of its own that read the station's feed and nothing else. Builds
// without an HTTP library (PELKO_STATION_PAGE off) have no page and say so.
#pragma once

#include <string>

#include "host_status.h"
#include "station_feed.h"

struct station_page;

// How many viewers the page serves at once; more wait for a place.
inline constexpr int STATION_PAGE_VIEWERS = 64;

// Serves feed on address and port (0: any free port); *url is the page's address. A port in use or an
// address that is not this machine's is PELKO_ERROR_USAGE with the reason.
pelko_status open_station_page(const std::string& address, unsigned port, station_feed* feed,
                               station_page** page, std::string* url, std::string* detail);
// Closes the feed's viewers and stops serving.
void close_station_page(station_page* page);
