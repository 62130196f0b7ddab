/*
 * Opening fails whatever the address and port, with a null page and the reason in *detail, so
 * closing has nothing to free.
 */
#include "station_page.h"

pelko_status open_station_page(const std::string&, unsigned, station_feed*, station_page** page, std::string*,
                               std::string* detail) {
    *page = nullptr;
    *detail = "this build of pelkodfu has no page: it was built without an HTTP library (cpp-httplib); "
              "run the station without --http, or use a build for Linux";
    return PELKO_ERROR_USAGE;
}

void close_station_page(station_page*) {}
