#include "station.h"

#include <unistd.h>

#include <atomic>
#include <list>
#include <memory>
#include <thread>

#include "board_watch.h"
#include "commands.h"
#include "interruption.h"
#include "report_output.h"
#include "station_view.h"
#include "usb_link.h"

namespace {

struct station_worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

std::string station_waits_for(const cli_options& options) {
    std::string text = "boards";
    for (size_t i = 0; i < options.paths.size(); ++i)
        text += (i ? ", " : " at ") + options.paths[i];
    for (size_t i = 0; i < options.serials.size(); ++i)
        text += (i ? ", " : " with serial ") + options.serials[i] + "*";
    return text;
}

void join_finished(std::list<station_worker>* workers, bool all) {
    for (auto worker = workers->begin(); worker != workers->end();) {
        if (all || worker->done->load()) {
            worker->thread.join();
            worker = workers->erase(worker);
        } else {
            ++worker;
        }
    }
}

// Writes and verifies one board, then logs its record (--log) and shows its result. The board's own
// failure counts before a record that could not be kept.
void serve_board(const cli_options& write, const board_record& board, unsigned number,
                 const prepared_image& image, operation_log* log, station_view* view,
                 std::atomic<int>* first_failure) {
    board_report report;
    run_board_command(
        write, board, write.file, &image,
        [&](const char* phase, uint64_t bytes, uint64_t total) {
            view_progress(view, number, phase, bytes, total);
        },
        &report);
    std::string log_detail;
    pelko_status log_status =
        log->fd >= 0 ? append_operation_record(log, report.record, &log_detail) : PELKO_OK;
    for (pelko_status status : {report.status, log_status}) {
        int none = 0;
        if (status != PELKO_OK) first_failure->compare_exchange_strong(none, pelko_exit_code(status));
    }
    if (log_status != PELKO_OK) fputs(failure_text(log_status, log_detail).c_str(), stderr);
    view_finished(view, number, report);
}

int print_failure(const cli_options& options, pelko_status status, const std::string& detail) {
    fputs((options.json ? failure_json(status, detail) : failure_text(status, detail)).c_str(),
          options.json ? stdout : stderr);
    return pelko_exit_code(status);
}

} // namespace

int run_station(const cli_options& options, const prepared_image& image, operation_log* log) {
    cli_options write = options;
    write.command = cli_command::write;
    station_view view;
    view.terminal = isatty(STDERR_FILENO);
    view.json = options.json;
    view.waiting_for = station_waits_for(options);
    view_open(&view);

    attach_tracker tracker;
    std::list<station_worker> workers;
    std::atomic<int> first_failure{0};
    unsigned started = 0;
    std::string detail;
    pelko_status scan_status = PELKO_OK;
    while (interruption_signal() == 0 && (options.count == 0 || started < options.count)) {
        join_finished(&workers, false);
        std::vector<board_record> scan, fresh;
        scan_status = scan_attached(USB_SYSFS_DEVICES, &scan, &detail);
        if (scan_status != PELKO_OK) break;
        for (const board_record& board : new_attaches(&tracker, scan))
            if (!board.other_device && path_matches(board.path, options.paths)) fresh.push_back(board);
        // The strings are read only when something came; a listing that fails leaves the boards to
        // the next scan.
        std::vector<board_record> described;
        std::string ignored;
        pelko_status listed = fresh.empty() ? PELKO_OK : find_boards(&described, &ignored, true);
        size_t room = options.count > 0 ? options.count - started : SIZE_MAX;
        for (const board_record& board :
             arrivals_to_serve(fresh, listed, described, options.serials, room, &tracker)) {
            unsigned number = ++started;
            view_started(&view, number, board);
            auto done = std::make_shared<std::atomic<bool>>(false);
            workers.push_back({std::thread([&, board, number, done] {
                                   serve_board(write, board, number, image, log, &view, &first_failure);
                                   done->store(true);
                               }),
                               done});
        }
        if (options.count > 0 && started == options.count) break;
        pause_unless_interrupted(BOARD_SCAN_PERIOD_MS);
    }
    join_finished(&workers, true);
    view_close(&view);
    if (scan_status != PELKO_OK) return print_failure(options, scan_status, detail);
    return interrupted_exit_code(first_failure.load());
}
