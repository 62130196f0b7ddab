#include "station_view.h"

#include <unistd.h>

#include "human_units.h"
#include "interruption.h"
#include "report_output.h"

namespace {

std::string board_name(unsigned number, const board_record& board) {
    return "#" + std::to_string(number) + " " + board.path + " " +
           (board.serial.empty() ? "-" : board.serial);
}

const report_field* find_field(const board_report& report, const char* key) {
    for (const report_field& field : report.fields)
        if (field.key == key) return &field;
    return nullptr;
}

std::string seconds_text(double seconds) {
    char text[32];
    snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

// Clears the live block so that other lines can be printed above it.
void clear_block(station_view* view) {
    if (!view->terminal || view->drawn_lines == 0) return;
    fprintf(stderr, "\x1b[%zuA\r\x1b[J", view->drawn_lines);
    view->drawn_lines = 0;
}

void draw_block(station_view* view) {
    if (!view->terminal) return;
    clear_block(view);
    std::string text;
    unsigned columns = terminal_columns(STDERR_FILENO);
    for (const station_board& board : view->active)
        text += "\r\x1b[K" + station_board_line(board, columns) + "\n";
    text += "\r\x1b[K" + fit_line(station_status_line(*view), columns) + "\n";
    fputs(text.c_str(), stderr);
    fflush(stderr);
    view->drawn_lines = view->active.size() + 1;
    view->last_draw = std::chrono::steady_clock::now();
}

station_board* find_board(station_view* view, unsigned number) {
    for (station_board& board : view->active)
        if (board.number == number) return &board;
    return nullptr;
}

void drop_board(station_view* view, unsigned number) {
    for (size_t i = 0; i < view->active.size(); ++i)
        if (view->active[i].number == number) view->active.erase(view->active.begin() + long(i));
}

} // namespace

std::string station_board_line(const station_board& board, unsigned columns) {
    std::string head = board_name(board.number, board.board) + " ";
    if (board.line.phase.empty()) return columns ? fit_line(head + "starting", columns) : head + "starting";
    head += board.line.phase;
    return columns ? fit_progress_line(head, board.line.progress, columns)
                   : head + " " + format_progress(board.line.progress, 0);
}

std::string station_result_line(unsigned number, const board_report& report) {
    std::string line = board_name(number, report.board) + ": ";
    if (report.status == PELKO_ERROR_INTERRUPTED) return line + report.detail;
    if (report.status != PELKO_OK)
        return line + "failed, " + pelko_status_name(report.status) + ": " + report.detail;
    const report_field* led = find_field(report, "led_note");
    return line + "ok, " + human_bytes(report.record.bytes_written) +
           (report.record.sparse ? " of extents" : "") +
           (report.record.verified ? " written and verified" : " written, not verified") + " in " +
           seconds_text(report.seconds) + (led ? "; note: LED ring " + led->value : "");
}

std::string station_status_line(const station_view& view) {
    const station_tally& tally = view.tally;
    unsigned done = tally.ok + tally.failed + tally.interrupted;
    return "Waiting for " + view.waiting_for + " (" + std::to_string(done) +
           " done: " + std::to_string(tally.ok) + " ok, " + std::to_string(tally.failed) + " failed, " +
           std::to_string(tally.interrupted) + " interrupted); Ctrl-C stops";
}

void count_result(station_tally* tally, pelko_status status) {
    ++(status == PELKO_OK                  ? tally->ok
       : status == PELKO_ERROR_INTERRUPTED ? tally->interrupted
                                           : tally->failed);
}

void view_open(station_view* view) {
    std::lock_guard<std::mutex> guard(view->lock);
    view->opened = std::chrono::steady_clock::now();
    if (view->terminal)
        draw_block(view);
    else if (!view->quiet)
        fprintf(stderr, "%s\n", station_status_line(*view).c_str());
}

void view_started(station_view* view, unsigned number, const board_record& board) {
    std::lock_guard<std::mutex> guard(view->lock);
    view->active.push_back({.number = number, .board = board, .line = no_progress_yet});
    if (!view->terminal && !view->quiet)
        fprintf(stderr, "%s\n", station_board_line(view->active.back(), 0).c_str());
    draw_block(view);
}

void view_progress(station_view* view, unsigned number, const char* phase, uint64_t done, uint64_t total) {
    std::lock_guard<std::mutex> guard(view->lock);
    station_board* board = find_board(view, number);
    if (!board) return;
    auto now = progress_clock::now();
    bool plain_due = advance_progress(&board->line, phase, done, total, now);
    if (!view->terminal) {
        if (plain_due && !view->quiet) fprintf(stderr, "%s\n", station_board_line(*board, 0).c_str());
        return;
    }
    if (take_terminal_resize() || now - view->last_draw >= PROGRESS_REDRAW_PERIOD) draw_block(view);
}

void view_follow_resize(station_view* view) {
    std::lock_guard<std::mutex> guard(view->lock);
    if (view->terminal && take_terminal_resize()) draw_block(view);
}

void view_finished(station_view* view, unsigned number, const board_report& report) {
    std::lock_guard<std::mutex> guard(view->lock);
    drop_board(view, number);
    count_result(&view->tally, report.status);
    add_to_summary(&view->summary, report);
    clear_block(view);
    std::string line = view->json ? report_json(report, view->origin) : station_result_line(number, report);
    fprintf(stdout, "%s\n", line.c_str());
    fflush(stdout);
    draw_block(view);
}

void view_left(station_view* view, unsigned number, const board_report& report) {
    std::lock_guard<std::mutex> guard(view->lock);
    drop_board(view, number);
    clear_block(view);
    fprintf(stderr, "%s: left before it was served: %s\n", board_name(number, report.board).c_str(),
            report.detail.c_str());
    draw_block(view);
}

void view_close(station_view* view) {
    std::lock_guard<std::mutex> guard(view->lock);
    clear_block(view);
    const station_tally& tally = view->tally;
    unsigned boards = tally.ok + tally.failed + tally.interrupted;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - view->opened).count();
    if (view->json)
        fprintf(
            stdout,
            "{\"schema\":%d,\"station\":true,\"boards\":%u,\"ok\":%u,\"failed\":%u,\"interrupted\":%u%s}\n",
            RECORD_SCHEMA, boards, tally.ok, tally.failed, tally.interrupted,
            summary_json_members(view->summary, seconds).c_str());
    else
        fprintf(stdout, "%u board%s: %u ok, %u failed, %u interrupted\n%s", boards, boards == 1 ? "" : "s",
                tally.ok, tally.failed, tally.interrupted, summary_lines(view->summary, seconds).c_str());
    fflush(stdout);
}
