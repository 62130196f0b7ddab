#include "station.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <list>
#include <memory>
#include <thread>

#include "board_watch.h"
#include "interruption.h"
#include "line_write.h"
#include "platform.h"
#include "record_sinks.h"
#include "report_output.h"
#include "station_page.h"
#include "station_view.h"
#include "usb_link.h"

namespace {

struct station_worker {
    std::thread thread;
    std::string path;
    std::shared_ptr<std::atomic<bool>> left; // the board was gone when it was opened
    std::shared_ptr<std::atomic<bool>> done;
};

// One station's run: what it serves, with what, and the boards in progress.
struct station {
    const cli_options& options;
    cli_options write; // the command each board gets
    line_plan plan;    // which image each board gets, whether it is written, its LED ring
    operation_log* log;
    const board_source& source;
    station_view view{};
    attach_tracker tracker{};
    std::list<station_worker> workers{};
    std::atomic<int> first_failure{0};  // the first failed board's exit code; one interrupted counts apart
    std::atomic<bool> board_cut{false}; // a board was stopped mid-write
    unsigned numbered = 0;              // boards taken on, numbered from 1
    unsigned claimed = 0;               // of them, those not gone when opened: what --count counts
};

std::string station_waits_for(const cli_options& options) {
    std::string text = "boards";
    for (size_t i = 0; i < options.paths.size(); ++i)
        text += (i ? ", " : " at ") + options.paths[i];
    for (size_t i = 0; i < options.serials.size(); ++i)
        text += (i ? ", " : " with serial ") + options.serials[i] + "*";
    return text;
}

// Joins the workers that are done (every worker with all). A board that left frees its place, and
// its path is forgotten so that the next scan takes whatever stands there now as a new arrival.
void join_finished(station* run, bool all) {
    for (auto worker = run->workers.begin(); worker != run->workers.end();) {
        if (!all && !worker->done->load()) {
            ++worker;
            continue;
        }
        worker->thread.join();
        if (worker->left->load()) {
            --run->claimed;
            run->tracker.present.erase(worker->path);
        }
        worker = run->workers.erase(worker);
    }
}

// Writes and verifies one board, then logs its record (--log) and shows its result. The board's own
// failure counts before a record that could not be kept. False when the board was gone when opened.
bool serve_board(station* run, const board_record& board, unsigned number) {
    board_report report;
    auto progress = [&](const char* phase, uint64_t bytes, uint64_t total) {
        view_progress(&run->view, number, phase, bytes, total);
    };
    if (write_on_line(run->write, run->plan, board, progress, &report, run->source.open) ==
        PELKO_ERROR_NO_BOARD) {
        view_left(&run->view, number, report);
        return false;
    }
    std::string log_detail;
    pelko_status log_status = keep_record(run->options, run->log, report, &log_detail);
    for (pelko_status status : {report.status, log_status}) {
        int none = 0;
        if (status == PELKO_ERROR_INTERRUPTED)
            run->board_cut.store(true);
        else if (status != PELKO_OK)
            run->first_failure.compare_exchange_strong(none, pelko_exit_code(status));
    }
    if (log_status != PELKO_OK) fputs(failure_text(log_status, log_detail).c_str(), stderr);
    view_finished(&run->view, number, report);
    return true;
}

void start_serving(station* run, const board_record& board) {
    unsigned number = ++run->numbered;
    ++run->claimed;
    view_started(&run->view, number, board, run->options.manifest_path.empty() ? run->options.file : "");
    auto left = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([run, board, number, left, done] {
        left->store(!serve_board(run, board, number));
        done->store(true);
    });
    run->workers.push_back({std::move(thread), board.path, left, done});
}

// One scan: the boards that arrived since the last and match the filters are served, as many as
// --count leaves room for. The strings are read only when something came; a listing that fails
// leaves the boards to the next scan.
pelko_status scan_and_serve(station* run, std::string* detail) {
    std::vector<board_record> scan, fresh, described;
    pelko_status status = run->source.scan(&scan, detail);
    if (status != PELKO_OK) return status;
    std::vector<std::string> present;
    for (const board_record& board : scan)
        present.push_back(board.path);
    view_present(&run->view, present);
    for (const board_record& board : new_attaches(&run->tracker, scan))
        if (!board.other_device && path_matches(board.path, run->options.paths)) fresh.push_back(board);
    std::string ignored;
    pelko_status listed = fresh.empty() ? PELKO_OK : run->source.describe(&described, &ignored);
    size_t room = run->options.count > 0 ? run->options.count - run->claimed : SIZE_MAX;
    for (const board_record& board :
         arrivals_to_serve(fresh, listed, described, run->options.serials, room, &run->tracker))
        start_serving(run, board);
    return PELKO_OK;
}

// The run's exit code. A board stopped mid-write makes it the signal's (130, 143); a station stopped
// between boards ends with what its boards came to, and says so when one failed.
int station_verdict(const station& run) {
    if (run.board_cut.load()) return interrupted_exit_code(pelko_exit_code(PELKO_ERROR_INTERRUPTED));
    int first_failure = run.first_failure.load();
    if (interruption_signal() != 0 && first_failure != 0)
        fprintf(stderr, "pelkodfu: stopped between boards; exit code %d, of the first board that failed\n",
                first_failure);
    return first_failure;
}

// With --http, the page is served from the view's feed before the first board comes; a port that
// cannot be had stops the station before it starts.
pelko_status open_page(const cli_options& options, station_view* view, station_feed* feed,
                       station_page** page, std::string* detail) {
    *page = nullptr;
    if (options.http_address.empty()) return PELKO_OK;
    std::string url;
    pelko_status status =
        open_station_page(options.http_address, options.http_port, feed, page, &url, detail);
    if (status != PELKO_OK) return status;
    view->feed = feed;
    if (!options.quiet) fprintf(stderr, "The station's page: %s\n", url.c_str());
    return PELKO_OK;
}

} // namespace

board_source usb_board_source() {
    return {.scan =
                [](std::vector<board_record>* attached, std::string* detail) {
                    return scan_attached(platform_usb_device_directory(), attached, detail);
                },
            .describe = [](std::vector<board_record>* boards,
                           std::string* detail) { return find_boards(boards, detail, true); },
            .open = open_listed_board,
            .scan_period_ms = BOARD_SCAN_PERIOD_MS};
}

int run_station(const cli_options& options, const prepared_image& image, operation_log* log,
                const board_source& source, const image_manifest* manifest) {
    station run{.options = options,
                .write = options,
                .plan = make_line_plan(options, &image, manifest),
                .log = log,
                .source = source};
    run.write.command = cli_command::write;
    run.view.terminal = live_terminal(STDERR_FILENO) && !options.quiet;
    run.view.colour = run.view.terminal && terminal_takes_colour(STDERR_FILENO);
    run.view.live.target = options.count;
    run.view.json = options.json;
    run.view.quiet = options.quiet;
    run.view.origin = options.origin;
    run.view.waiting_for = station_waits_for(options);
    std::string detail;
    station_feed feed;
    station_page* page;
    if (pelko_status status = open_page(options, &run.view, &feed, &page, &detail); status != PELKO_OK) {
        print_failure(options, status, detail);
        return pelko_exit_code(status);
    }
    view_open(&run.view);
    pelko_status scan_status = PELKO_OK;
    while (interruption_signal() == 0) {
        join_finished(&run, false);
        view_catch_up(&run.view);
        if (options.count > 0 && run.claimed >= options.count) {
            // Done once the last boards are: one that left when opened makes room again.
            if (run.workers.empty()) break;
            join_finished(&run, true);
            continue;
        }
        if ((scan_status = scan_and_serve(&run, &detail)) != PELKO_OK) break;
        if (options.count == 0 || run.claimed < options.count)
            pause_unless_interrupted(source.scan_period_ms);
    }
    join_finished(&run, true);
    view_close(&run.view);
    close_station_page(page);
    if (scan_status == PELKO_OK) return station_verdict(run);
    print_failure(options, scan_status, detail);
    return pelko_exit_code(scan_status);
}
