// pelkodfu: the command-line tool that services Pelko Pro boards over USB. Wires the command line,
// board selection, the commands and their output; shows live progress on standard error, one line per
// board, and runs --all on every chosen board in parallel.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "board_selection.h"
#include "board_watch.h"
#include "cli.h"
#include "commands.h"
#include "image_feed.h"
#include "image_manifest.h"
#include "interruption.h"
#include "line_write.h"
#include "operation_log.h"
#include "platform.h"
#include "prepared_image.h"
#include "progress.h"
#include "record_sinks.h"
#include "report_output.h"
#include "station.h"
#include "trace.h"
#include "usb_link.h"

namespace {

int exit_with_failure(const cli_options& options, pelko_status status, const std::string& detail) {
    print_failure(options, status, detail);
    return interrupted_exit_code(pelko_exit_code(status));
}

// help and version: answered from the command line alone. False for every other command.
bool answered_at_once(const cli_options& options) {
    if (options.command == cli_command::help)
        fputs((options.help_topic == cli_command::help ? help_text() : command_help_text(options.help_topic))
                  .c_str(),
              stdout);
    else if (options.command == cli_command::version)
        fputs((options.json ? version_json() : version_text()).c_str(), stdout);
    else
        return false;
    return true;
}

bool takes_image(const cli_options& options) {
    return options.command == cli_command::write || options.command == cli_command::verify ||
           options.command == cli_command::station;
}

// The log opens and, for write, verify and station, the image opens with its cheap checks (the
// manifest is read, with --manifest): all that can fail before a board is looked for.
pelko_status open_run(const cli_options& options, operation_log* log, pending_image* pending,
                      image_manifest* manifest, std::string* detail) {
    pelko_status status = check_journal(options, detail);
    if (status == PELKO_OK && !options.log_path.empty())
        status = open_operation_log(options.log_path, log, detail);
    if (status == PELKO_OK && !options.manifest_path.empty())
        status = load_image_manifest(options.manifest_path, manifest, detail);
    else if (status == PELKO_OK && takes_image(options))
        status = open_pending_image(options.file, options.sha256, image_map_choice(options), pending, detail);
    return status;
}

// The image read, checked and decompressed once (each image the manifest names, with --manifest).
// Ctrl-C, or `given_up` once set (the boards' wait failed), stops the reading.
pelko_status prepare_run(const cli_options& options, pending_image* pending, prepared_image* image,
                         image_manifest* manifest, std::string* detail,
                         const std::atomic<bool>* given_up = nullptr) {
    if (!options.manifest_path.empty()) return prepare_manifest_images(manifest, detail);
    auto gate = [given_up](std::string* why) {
        if (given_up && *given_up) return PELKO_ERROR_INTERRUPTED;
        return check_interruption("the image was not read to its end", why);
    };
    // Where its size and map are known before its bytes, a write reads the image while boards take it.
    return prepare_pending_image(pending, image, options.command == cli_command::write, detail, gate);
}

// --wait: forever when someone watches at a terminal, else long enough for a board to be plugged in.
unsigned wait_limit_ms(const cli_options& options) {
    if (options.wait_seconds > 0) return options.wait_seconds * 1000;
    return platform_is_terminal(STDIN_FILENO) ? 0 : 300000;
}

// The attached boards, and those of them the command runs on: waited for with --wait, else those
// attached now.
pelko_status choose_boards(const cli_options& options, std::vector<board_record>* boards,
                           std::vector<size_t>* chosen, std::string* detail) {
    if (options.wait) {
        unsigned limit_ms = wait_limit_ms(options);
        if (!options.quiet)
            fprintf(stderr, "Waiting for %s%s; Ctrl-C stops\n", waited_for(options.choice).c_str(),
                    limit_ms ? (" for up to " + std::to_string(limit_ms / 1000) + " s").c_str() : "");
        return wait_for_boards(options.choice, limit_ms, boards, chosen, detail);
    }
    pelko_status status = find_boards(boards, detail);
    return status != PELKO_OK ? status : select_boards(*boards, options.choice, chosen, detail);
}

// With --wait, once a board that matches is attached.
int list_boards(const cli_options& options) {
    std::vector<board_record> boards;
    std::vector<size_t> chosen;
    std::string detail;
    pelko_status status =
        options.wait ? choose_boards(options, &boards, &chosen, &detail) : find_boards(&boards, &detail);
    if (status != PELKO_OK) return exit_with_failure(options, status, detail);
    fputs((options.json ? board_list_json(boards) : board_list_text(boards)).c_str(), stdout);
    return 0;
}

// One board's run: its report, and whether its --log record was kept.
struct board_run {
    board_report report;
    pelko_status log_status = PELKO_OK;
    std::string log_detail;
};

// Runs the command on every chosen board at once, each on its own thread, with live progress.
std::vector<board_run> run_on_boards(const cli_options& options, const std::vector<board_record>& boards,
                                     const std::vector<size_t>& chosen, const prepared_image* image,
                                     const image_manifest* manifest, operation_log* log) {
    line_plan plan = make_line_plan(options, image, manifest);
    progress_display display;
    std::vector<std::string> labels;
    for (size_t index : chosen)
        labels.push_back(boards[index].path);
    open_progress_display(&display, live_terminal(STDERR_FILENO) && !options.json, labels);
    std::vector<std::string> files = output_files(boards, chosen, options.file,
                                                  options.choice.all && options.command == cli_command::read);
    std::vector<board_run> runs(chosen.size());
    std::vector<std::thread> workers;
    for (size_t i = 0; i < chosen.size(); ++i) {
        workers.emplace_back([&, i] {
            board_run& run = runs[i];
            auto progress = [&, i](const char* phase, uint64_t done, uint64_t total) {
                if (!options.quiet) show_progress(&display, i, phase, done, total);
            };
            if (options.command == cli_command::write)
                write_on_line(options, plan, boards[chosen[i]], progress, &run.report, open_listed_board);
            else
                run_board_command(options, boards[chosen[i]], files[i], image, progress, &run.report,
                                  open_listed_board);
            // Each board's record goes out as soon as its operation ends.
            if (takes_image(options)) run.log_status = keep_record(options, log, run.report, &run.log_detail);
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    close_progress_display(&display);
    return runs;
}

// Prints the boards' reports (and the records that could not be kept); the exit code of the first
// board that failed, else of the first record lost.
int report_runs(const cli_options& options, const std::vector<board_run>& runs) {
    std::vector<board_report> reports;
    int exit_code = 0;
    for (const board_run& run : runs) {
        reports.push_back(run.report);
        if (exit_code == 0) exit_code = pelko_exit_code(run.report.status);
    }
    // A record that could not be kept fails the run, after the boards' own results.
    for (const board_run& run : runs) {
        if (run.log_status == PELKO_OK) continue;
        fputs(failure_text(run.log_status, run.log_detail).c_str(), stderr);
        if (exit_code == 0) exit_code = pelko_exit_code(run.log_status);
    }
    bool one_board = reports.size() == 1 && !options.choice.all;
    FILE* report_out = report_stream(options);
    if (options.json) {
        fputs((one_board ? report_json(reports[0], options.origin) + "\n"
                         : summary_json(reports, options.origin))
                  .c_str(),
              report_out);
    } else if (one_board) {
        fputs(report_text(reports[0]).c_str(), reports[0].status == PELKO_OK ? report_out : stderr);
    } else {
        for (const board_report& report : reports)
            fputs(report_text(report).c_str(), stdout);
        fputs(("\n" + summary_text(reports)).c_str(), stdout);
    }
    return exit_code;
}

// The boards the command runs on, and for write and verify the image prepared: boards are looked
// for first, so that a missing board is told at once whatever the image; with --wait the image is
// prepared while the tool waits. Ctrl-C ends the tool at once until a board can be touched.
pelko_status find_boards_and_image(const cli_options& options, std::vector<board_record>* boards,
                                   std::vector<size_t>* chosen, pending_image* pending, prepared_image* image,
                                   image_manifest* manifest, std::string* detail) {
    if (!takes_image(options)) {
        catch_interruptions();
        return choose_boards(options, boards, chosen, detail);
    }
    if (!options.wait) {
        pelko_status status = choose_boards(options, boards, chosen, detail);
        if (status == PELKO_OK) status = prepare_run(options, pending, image, manifest, detail);
        catch_interruptions();
        return status;
    }
    catch_interruptions();
    pelko_status prepared = PELKO_OK;
    std::string prepare_detail;
    std::atomic<bool> given_up{false};
    std::thread preparing(
        [&] { prepared = prepare_run(options, pending, image, manifest, &prepare_detail, &given_up); });
    pelko_status status = choose_boards(options, boards, chosen, detail);
    given_up = status != PELKO_OK;
    preparing.join();
    // An image that cannot be written is the first thing to say; a wait that ended stops both.
    if (prepared == PELKO_OK || (prepared == PELKO_ERROR_INTERRUPTED && status != PELKO_OK)) return status;
    *detail = prepare_detail;
    return prepared;
}

// Every command but help, version and station, once the log is open and the image opened.
int run_board_commands(const cli_options& options, pending_image* pending, prepared_image* image,
                       image_manifest* manifest, operation_log* log) {
    if (options.command == cli_command::list) {
        catch_interruptions();
        return list_boards(options);
    }
    std::vector<board_record> boards;
    std::vector<size_t> chosen;
    std::string detail;
    pelko_status status = find_boards_and_image(options, &boards, &chosen, pending, image, manifest, &detail);
    if (status != PELKO_OK) return exit_with_failure(options, status, detail);
    bool manifest_given = !options.manifest_path.empty();
    return interrupted_exit_code(
        report_runs(options, run_on_boards(options, boards, chosen, takes_image(options) ? image : nullptr,
                                           manifest_given ? manifest : nullptr, log)));
}

} // namespace

int main(int argc, char** argv) {
    cli_options options;
    std::string detail;
    pelko_status status =
        parse_command_line(std::vector<std::string>(argv + 1, argv + argc), &options, &detail);
    if (status != PELKO_OK) return exit_with_failure(options, status, detail);
    if (answered_at_once(options)) return 0;
    if (options.origin.station_id.empty()) options.origin.station_id = platform_host_name();
    set_trace_level(options.verbosity);

    operation_log log{.fd = -1, .path = {}};
    pending_image pending;
    prepared_image image;
    image_manifest manifest;
    status = open_run(options, &log, &pending, &manifest, &detail);
    if (status == PELKO_OK && options.command == cli_command::station)
        status = prepare_run(options, &pending, &image, &manifest, &detail);
    if (status != PELKO_OK) return exit_with_failure(options, status, detail);
    int exit_code = 0;
    if (options.command == cli_command::station) {
        // Until here Ctrl-C ends the tool at once: no board was touched, and a spooled copy is unlinked.
        catch_interruptions();
        bool manifest_given = !options.manifest_path.empty();
        exit_code =
            run_station(options, image, &log, usb_board_source(), manifest_given ? &manifest : nullptr);
    } else {
        exit_code = run_board_commands(options, &pending, &image, &manifest, &log);
    }
    release_pending_image(&pending);
    release_prepared_image(&image);
    release_manifest_images(&manifest);
    close_operation_log(&log);
    return exit_code;
}
