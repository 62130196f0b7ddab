// pelkodfu: the command-line tool that services Pelko Pro boards over USB. Wires the command line,
// board selection, the commands and their output; shows live progress on standard error, one line per
// board, and runs --all on every chosen board in parallel.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_selection.h"
#include "board_watch.h"
#include "cli.h"
#include "commands.h"
#include "interruption.h"
#include "operation_log.h"
#include "prepared_image.h"
#include "progress.h"
#include "report_output.h"
#include "station.h"
#include "trace.h"
#include "usb_link.h"

namespace {

using progress_clock = std::chrono::steady_clock;

struct progress_line {
    std::string label; // the board's path
    std::string phase;
    progress_clock::time_point phase_start;
    transfer_progress progress;
    int last_printed_step; // plain output: the last tenth (or 5 s period) printed
};

// Progress of every board, on standard error. Commands call update from their own threads.
struct progress_display {
    std::mutex lock; // guards everything below
    bool terminal;
    std::vector<progress_line> lines;
    bool drawn;
    progress_clock::time_point last_draw;
};

std::string line_text(const progress_line& line, bool terminal) {
    return line.label + " " + line.phase + ": " + format_progress(line.progress, terminal ? 30 : 0);
}

// Redraws the block of lines in place: the cursor goes back up over the block drawn last time.
void draw_terminal(progress_display* display) {
    std::string text;
    if (display->drawn) text += "\x1b[" + std::to_string(display->lines.size()) + "A";
    for (const progress_line& line : display->lines)
        text += "\r\x1b[K" + (line.phase.empty() ? line.label + " waiting" : line_text(line, true)) + "\n";
    fputs(text.c_str(), stderr);
    display->drawn = true;
    display->last_draw = progress_clock::now();
}

void update_progress(progress_display* display, size_t board, const char* phase, uint64_t done,
                     uint64_t total) {
    std::lock_guard<std::mutex> guard(display->lock);
    progress_line& line = display->lines[board];
    auto now = progress_clock::now();
    if (line.phase != phase) {
        line.phase = phase;
        line.phase_start = now;
        line.last_printed_step = -1;
    }
    line.progress = {done, total, std::chrono::duration<double>(now - line.phase_start).count()};
    bool finished = total > 0 && done >= total;
    if (display->terminal) {
        if (finished || now - display->last_draw >= std::chrono::milliseconds(100)) draw_terminal(display);
        return;
    }
    int step = total > 0 ? int(done * 10 / total) : int(line.progress.seconds / 5);
    if (step != line.last_printed_step) {
        line.last_printed_step = step;
        fprintf(stderr, "%s\n", line_text(line, false).c_str());
    }
}

// Where reports go: standard output, unless read - gives it to the image.
FILE* report_stream(const cli_options& options) {
    return options.command == cli_command::read && options.file == "-" ? stderr : stdout;
}

int exit_with_failure(const cli_options& options, pelko_status status, const std::string& detail) {
    if (options.json)
        fputs(failure_json(status, detail).c_str(), report_stream(options));
    else
        fputs(failure_text(status, detail).c_str(), stderr);
    return interrupted_exit_code(pelko_exit_code(status));
}

// --wait: forever when someone watches at a terminal, else long enough for a board to be plugged in.
unsigned wait_limit_ms(const cli_options& options) {
    if (options.wait_seconds > 0) return options.wait_seconds * 1000;
    return isatty(STDIN_FILENO) ? 0 : 300000;
}

} // namespace

int main(int argc, char** argv) {
    cli_options options;
    std::string detail;
    pelko_status status =
        parse_command_line(std::vector<std::string>(argv + 1, argv + argc), &options, &detail);
    if (status != PELKO_OK) return exit_with_failure(options, status, detail);
    if (options.command == cli_command::help) {
        fputs((options.help_topic == cli_command::help ? help_text() : command_help_text(options.help_topic))
                  .c_str(),
              stdout);
        return 0;
    }
    if (options.command == cli_command::version) {
        fputs(version_text().c_str(), stdout);
        return 0;
    }
    set_trace_level(options.verbosity);

    // write, verify and station: the log opens and the image is read, checked and decompressed once,
    // before any board is touched.
    operation_log log{-1, {}};
    prepared_image image{};
    image.fd = -1;
    bool station = options.command == cli_command::station;
    bool image_command =
        options.command == cli_command::write || options.command == cli_command::verify || station;
    if (!options.log_path.empty() &&
        (status = open_operation_log(options.log_path, &log, &detail)) != PELKO_OK)
        return exit_with_failure(options, status, detail);
    if (image_command && (status = prepare_image(options.file, options.sha256, &image, &detail)) != PELKO_OK)
        return exit_with_failure(options, status, detail);
    // Until here Ctrl-C ends the tool at once: no board was touched, and a spooled copy is unlinked.
    catch_interruptions();
    if (station) {
        int exit_code = run_station(options, image, &log);
        release_prepared_image(&image);
        close_operation_log(&log);
        return exit_code;
    }

    std::vector<board_record> boards;
    std::vector<size_t> chosen;
    if (options.wait) {
        unsigned limit_ms = wait_limit_ms(options);
        fprintf(stderr, "Waiting for %s%s; Ctrl-C stops\n", waited_for(options.choice).c_str(),
                limit_ms ? (" for up to " + std::to_string(limit_ms / 1000) + " s").c_str() : "");
        status = wait_for_boards(options.choice, limit_ms, &boards, &chosen, &detail);
        if (status != PELKO_OK) return exit_with_failure(options, status, detail);
    } else {
        status = find_boards(&boards, &detail);
        if (status != PELKO_OK) return exit_with_failure(options, status, detail);
        if (options.command == cli_command::list) {
            fputs((options.json ? board_list_json(boards) : board_list_text(boards)).c_str(), stdout);
            return 0;
        }
        status = select_boards(boards, options.choice, &chosen, &detail);
        if (status != PELKO_OK) return exit_with_failure(options, status, detail);
    }

    progress_display display;
    display.terminal = isatty(STDERR_FILENO) && !options.json;
    display.drawn = false;
    for (size_t index : chosen)
        display.lines.push_back({boards[index].path, {}, {}, {0, 0, 0}, -1});

    std::vector<std::string> files = output_files(boards, chosen, options.file,
                                                  options.choice.all && options.command == cli_command::read);
    std::vector<board_report> reports(chosen.size());
    std::vector<pelko_status> log_status(chosen.size(), PELKO_OK);
    std::vector<std::string> log_detail(chosen.size());
    std::vector<std::thread> workers;
    for (size_t i = 0; i < chosen.size(); ++i) {
        workers.emplace_back([&, i] {
            const board_record& board = boards[chosen[i]];
            run_board_command(
                options, board, files[i], image_command ? &image : nullptr,
                [&, i](const char* phase, uint64_t done, uint64_t total) {
                    update_progress(&display, i, phase, done, total);
                },
                &reports[i]);
            // Each board's line goes out as soon as its operation ends.
            if (log.fd >= 0) log_status[i] = append_operation_record(&log, reports[i].record, &log_detail[i]);
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    release_prepared_image(&image);
    close_operation_log(&log);
    if (display.terminal && display.drawn) draw_terminal(&display);

    int exit_code = 0;
    for (const board_report& report : reports)
        if (exit_code == 0) exit_code = pelko_exit_code(report.status);
    // A record that could not be kept fails the run, after the boards' own results.
    for (size_t i = 0; i < log_status.size(); ++i) {
        if (log_status[i] == PELKO_OK) continue;
        fputs(failure_text(log_status[i], log_detail[i]).c_str(), stderr);
        if (exit_code == 0) exit_code = pelko_exit_code(log_status[i]);
    }
    FILE* report_out = report_stream(options);
    if (options.json) {
        fputs((reports.size() == 1 && !options.choice.all ? report_json(reports[0]) + "\n"
                                                          : summary_json(reports))
                  .c_str(),
              report_out);
    } else if (reports.size() == 1 && !options.choice.all) {
        std::string text = report_text(reports[0]);
        fputs(text.c_str(), reports[0].status == PELKO_OK ? report_out : stderr);
    } else {
        for (const board_report& report : reports)
            fputs(report_text(report).c_str(), stdout);
        fputs(("\n" + summary_text(reports)).c_str(), stdout);
    }
    return interrupted_exit_code(exit_code);
}
