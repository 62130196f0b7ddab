/*
 * Keeps three outlets in step with a run: a block of rows redrawn in place on stderr, snapshots
 * and records for the feed, and a line per finished board on stdout. Each view_ function holds the
 * view's lock throughout; the helpers that draw, publish or search take no lock and rely on their
 * caller's. view_open comes first, since elapsed time counts from it. Progress can arrive faster
 * than it is worth showing, so some updates are only stored, and view_catch_up shows them later.
 */
#include "station_view.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "human_units.h"
#include "interruption.h"
#include "report_output.h"

namespace {

// Gives "#3 1-2 4A3B2C1D"; a missing serial becomes "-", so the name keeps its three parts.
std::string board_name(unsigned number, const board_record& board) {
    return "#" + std::to_string(number) + " " + board.path + " " +
           (board.serial.empty() ? "-" : board.serial);
}

// Null when the report has no such field; otherwise the pointer is good only as long as the
// report.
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

// One field of a row: its text, its colour (an SGR code, empty for none), when it goes at a narrow
// width (0 never, else the highest first) and what parts it from the field before it. A field of
// words loses them one at a time from its end instead, down to its first.
struct row_field {
    std::string text;
    unsigned drop = 0;
    const char* colour = "";
    bool words = false;
    const char* lead = "  ";
};

// A lead counts only when something stands before it, just as join_fields writes it, so the two
// must change together. Colour codes are left out because they take no columns. Texts of 5 and 4
// characters with the default lead give 5 + 2 + 4 = 11.
size_t row_width(const std::vector<row_field>& fields) {
    size_t width = 0;
    for (const row_field& field : fields)
        width += (width ? strlen(field.lead) : 0) + field.text.size();
    return width;
}

// Drops whole fields (or words) until the row fits room or nothing is left to drop.
void drop_fields(std::vector<row_field>* fields, size_t room) {
    while (row_width(*fields) > room) {
        auto next = fields->end();
        // The highest drop goes first, and the earlier of two equals. In a port's row that means
        // ETA (9), rate (8), bar (7), byte counts (6), the reason's words (5), number (4), serial
        // (3); path, phase and percentage have 0 and stay.
        for (auto field = fields->begin(); field != fields->end(); ++field)
            if (field->drop > 0 && (next == fields->end() || field->drop > next->drop)) next = field;
        if (next == fields->end()) return;
        // A field of words is cut at its last space. Once a single word is left its drop becomes
        // 0, which keeps the word and lets the loop go on to other fields; otherwise it would be
        // chosen again with nothing removed.
        size_t space = next->words ? next->text.rfind(' ') : std::string::npos;
        if (space != std::string::npos)
            next->text.erase(space);
        else if (next->words)
            next->drop = 0;
        else
            fields->erase(next);
    }
}

std::string join_fields(const std::vector<row_field>& fields, bool colour) {
    std::string row;
    for (const row_field& field : fields) {
        if (!row.empty()) row += field.lead;
        bool paint = colour && *field.colour;
        row +=
            (paint ? std::string("\x1b[") + field.colour + "m" : "") + field.text + (paint ? "\x1b[0m" : "");
    }
    return row;
}

// The fields fitted to a terminal of columns (never its last column: some terminals wrap there);
// columns 0 keeps them all.
std::string fit_fields(std::vector<row_field> fields, unsigned columns, bool colour) {
    // 80 columns leave room for 79. One column leaves no room, so every field that may go does.
    if (columns > 0) drop_fields(&fields, columns > 1 ? columns - 1 : 0);
    return join_fields(fields, colour);
}

const char* phase_colour(port_phase phase) {
    switch (phase) {
    case port_phase::passed:
        return "1;32";
    case port_phase::failed:
    case port_phase::refused:
        return "1;31";
    default:
        return "";
    }
}

// The progress fields of a port being written or verified.
void add_progress_fields(std::vector<row_field>* fields, const transfer_progress& progress) {
    // A total of 0 means that the size is unknown: bar, percentage and ETA are left out, and
    // nothing is divided by it.
    bool known = progress.total > 0;
    // Held to the total, because a larger value would wrap the unsigned subtractions for the bar's
    // empty part and for the bytes left.
    uint64_t done = known && progress.done > progress.total ? progress.total : progress.done;
    if (known) {
        constexpr unsigned bar_width = 20;
        // 3 MiB of 4 MiB fill 3 * 20 / 4 = 15 of the 20 marks and show 75%; both round down, so a
        // full bar means that all bytes are done.
        unsigned filled = unsigned(done * bar_width / progress.total);
        fields->push_back(
            {.text = "[" + std::string(filled, '#') + std::string(bar_width - filled, '-') + "]", .drop = 7});
        fields->push_back({.text = std::to_string(done * 100 / progress.total) + "%"});
        fields->push_back({.text = human_bytes(done) + " / " + human_bytes(progress.total), .drop = 6});
    } else {
        fields->push_back({.text = human_bytes(done), .drop = 6});
    }
    fields->push_back({.text = format_rate(done, progress.seconds), .drop = 8});
    if (known) {
        // 3 MiB in 6 s is 0.5 MiB/s, so the last 1 MiB gives an ETA of 2 s. Without a rate the
        // duration passed on is -1, not a division by zero.
        double rate = progress.seconds > 0 ? double(done) / progress.seconds : 0;
        fields->push_back(
            {.text = "ETA " + format_duration(rate > 0 ? double(progress.total - done) / rate : -1),
             .drop = 9});
    }
}

// Clears the live block so that other lines can be printed above it.
void clear_block(station_view* view) {
    // Moves up by the number of lines last drawn and erases to the end of the screen. This holds
    // only while each row takes one screen line, hence the fitting to the width. With the count at
    // 0 a second call does nothing, so lines printed in between survive.
    if (!view->terminal || view->drawn_lines == 0) return;
    fprintf(stderr, "\x1b[%zuA\r\x1b[J", view->drawn_lines);
    view->drawn_lines = 0;
}

double elapsed(const station_view& view) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - view.opened).count();
}

void draw_block(station_view* view) {
    if (!view->terminal) return;
    clear_block(view);
    std::string text;
    unsigned columns = terminal_columns(STDERR_FILENO);
    for (const port_state& port : view->live.ports)
        text += "\r\x1b[K" + station_port_row(port, columns, view->colour) + "\n";
    text += "\r\x1b[K" + station_status_line(*view, elapsed(*view), columns) + "\n";
    fputs(text.c_str(), stderr);
    fflush(stderr);
    // One line per port and one for the status: how far the next clear_block has to move up.
    view->drawn_lines = view->live.ports.size() + 1;
    view->last_draw = std::chrono::steady_clock::now();
}

void publish(station_view* view) {
    if (!view->feed) return;
    publish_snapshot(view->feed, live_snapshot_json(view->live, elapsed(*view), view->origin));
    view->last_publish = std::chrono::steady_clock::now();
}

// The terminal and the viewers see the change.
void show_change(station_view* view) {
    draw_block(view);
    publish(view);
    // Both outlets are current now, whatever view_progress had held back.
    view->behind = false;
}

// Null when the board is not active. The pointer is into the active list, so it must not be kept
// across adding or dropping a board.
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

std::string station_board_line(const station_board& board) {
    std::string head = board_name(board.number, board.board) + " ";
    if (board.line.phase.empty()) return head + "starting";
    return head + board.line.phase + " " + format_progress(board.line.progress, 0);
}

std::string station_port_row(const port_state& port, unsigned columns, bool colour) {
    std::vector<row_field> fields{{.text = port.path}};
    if (port.number) fields.push_back({.text = "#" + std::to_string(port.number), .drop = 4});
    if (!port.serial.empty()) fields.push_back({.text = port.serial, .drop = 3});
    fields.push_back({.text = port_phase_word(port.phase), .colour = phase_colour(port.phase)});
    if (port.phase == port_phase::writing || port.phase == port_phase::verifying)
        add_progress_fields(&fields, port.progress);
    if (!port.reason.empty()) fields.push_back({.text = port.reason, .drop = 5, .words = true});
    return fit_fields(std::move(fields), columns, colour);
}

std::string station_result_line(unsigned number, const board_report& report) {
    std::string line = board_name(number, report.board) + ": ";
    // Tested before the general failure, because an interruption is not PELKO_OK either but must
    // not read as "failed".
    if (report.status == PELKO_ERROR_INTERRUPTED) return line + report.detail;
    if (report.status != PELKO_OK)
        return line + "failed, " + pelko_status_name(report.status) + ": " + report.detail;
    const report_field* led = find_field(report, "led_note");
    return line + "ok, " + human_bytes(report.record.bytes_written) +
           (report.record.sparse ? " of extents" : "") +
           (report.record.verified ? " written and verified" : " written, not verified") + " in " +
           seconds_text(report.seconds) + (led ? "; note: LED ring " + led->value : "");
}

std::string station_status_line(const station_view& view, double elapsed_seconds, unsigned columns) {
    const live_state& live = view.live;
    size_t busy = view.active.size();
    std::string doing = busy ? "Writing " + std::to_string(busy) + " board" + (busy == 1 ? "" : "s")
                             : "Waiting for " + view.waiting_for;
    std::string done =
        std::to_string(live_done(live)) + (live.target ? " of " + std::to_string(live.target) : "") + " done";
    // A summary with only its count set is enough for boards_per_hour, so this line and the final
    // summary share a formula: 6 boards in 180 s give 120.0.
    station_summary pace;
    pace.boards = live_done(live);
    double rate = boards_per_hour(pace, elapsed_seconds);
    char per_hour[32];
    snprintf(per_hour, sizeof per_hour, "%.1f per hour", rate);
    // The counts of done, passed and failed have no drop and outlast the rest. If the first field
    // goes too, they open the line without their "; ", since join_fields writes no lead at the
    // start.
    std::vector<row_field> fields{
        {.text = doing, .drop = 1},
        {.text = done + ": " + std::to_string(live.passed) + " passed, " + std::to_string(live.failed) +
                 " failed",
         .lead = "; "},
        {.text = std::to_string(live.refused) + " refused", .drop = 2, .lead = ", "},
        {.text = per_hour, .drop = 3, .lead = "; "},
        {.text = "Ctrl-C stops", .drop = 4, .lead = "; "},
    };
    // The pace is 0 while no board is done or less than a second has passed. Index 3 is its place
    // in the list above, so the two must change together.
    if (rate <= 0) fields.erase(fields.begin() + 3);
    return fit_fields(std::move(fields), columns, false);
}

bool terminal_takes_colour(int fd) {
    const char* no_colour = getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset; any other value turns colour off.
    return live_terminal(fd) && !(no_colour && *no_colour);
}

void count_result(station_tally* tally, pelko_status status) {
    // The conditional selects the counter itself, so one of the three goes up per call and their
    // sum is the number of boards counted, as view_close expects.
    ++(status == PELKO_OK                  ? tally->ok
       : status == PELKO_ERROR_INTERRUPTED ? tally->interrupted
                                           : tally->failed);
}

void view_open(station_view* view) {
    std::lock_guard<std::mutex> guard(view->lock);
    // Set before the first drawing and publishing, which both work out the elapsed time from it.
    view->opened = std::chrono::steady_clock::now();
    if (view->terminal)
        draw_block(view);
    else if (!view->quiet)
        fprintf(stderr, "%s\n", station_status_line(*view, 0, 0).c_str());
    publish(view);
}

void view_started(station_view* view, unsigned number, const board_record& board, const std::string& image) {
    std::lock_guard<std::mutex> guard(view->lock);
    // Added before show_change, because the status line takes its number of busy boards from this
    // list.
    view->active.push_back({.number = number, .board = board, .line = no_progress_yet});
    live_started(&view->live, number, board, image);
    if (!view->terminal && !view->quiet)
        fprintf(stderr, "%s\n", station_board_line(view->active.back()).c_str());
    show_change(view);
}

void view_progress(station_view* view, unsigned number, const char* phase, uint64_t done, uint64_t total) {
    std::lock_guard<std::mutex> guard(view->lock);
    station_board* board = find_board(view, number);
    // Progress for a board that has already finished or left is ignored.
    if (!board) return;
    auto now = progress_clock::now();
    // Compared before advance_progress is handed the line, which may then take on the new phase.
    bool new_phase = board->line.phase != phase;
    bool plain_due = advance_progress(&board->line, phase, done, total, now);
    live_progress(&view->live, number, phase, board->line.progress);
    // Publishing and drawing are limited separately, each by its own last time. A new phase goes
    // out at once; other updates wait for PROGRESS_REDRAW_PERIOD to pass, and what is held back
    // sets behind.
    if (new_phase || now - view->last_publish >= PROGRESS_REDRAW_PERIOD)
        publish(view);
    else
        view->behind = true;
    if (!view->terminal) {
        if (plain_due && !view->quiet) fprintf(stderr, "%s\n", station_board_line(*board).c_str());
        return;
    }
    if (take_terminal_resize() || new_phase || now - view->last_draw >= PROGRESS_REDRAW_PERIOD)
        draw_block(view);
    else
        view->behind = true;
}

void view_catch_up(station_view* view) {
    std::lock_guard<std::mutex> guard(view->lock);
    // Without this, the last progress before a pause would stay unseen until the next change. A
    // resize alone needs only the terminal, since viewers do not depend on its width.
    if (view->behind) {
        show_change(view);
    } else if (view->terminal && take_terminal_resize()) {
        draw_block(view);
    }
}

void view_finished(station_view* view, unsigned number, const board_report& report) {
    std::lock_guard<std::mutex> guard(view->lock);
    drop_board(view, number);
    count_result(&view->tally, report.status);
    add_to_summary(&view->summary, report);
    live_finished(&view->live, number, report);
    // Stdout may be the same terminal, so the block goes before the result is printed and
    // show_change draws it again below.
    clear_block(view);
    std::string record = report_json(report, view->origin);
    // Stored before show_change publishes, so a viewer who sees the new counts can already fetch
    // the record.
    if (view->feed) add_record(view->feed, record);
    std::string line = view->json ? record : station_result_line(number, report);
    fprintf(stdout, "%s\n", line.c_str());
    // Flushed before the block returns on stderr; a line still in the buffer would come out later,
    // in the middle of the block.
    fflush(stdout);
    show_change(view);
}

void view_left(station_view* view, unsigned number, const board_report& report) {
    std::lock_guard<std::mutex> guard(view->lock);
    drop_board(view, number);
    // The tally, the summary and the feed's records are left alone, as the board has no result;
    // the message goes to stderr, so stdout gets no line for it.
    live_left(&view->live, number);
    clear_block(view);
    fprintf(stderr, "%s: left before it was served: %s\n", board_name(number, report.board).c_str(),
            report.detail.c_str());
    show_change(view);
}

void view_present(station_view* view, const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> guard(view->lock);
    // Calls that find the same ports cost no drawing or publishing.
    if (live_present(&view->live, paths)) show_change(view);
}

void view_close(station_view* view) {
    std::lock_guard<std::mutex> guard(view->lock);
    // Not drawn again, so the final summary ends the output; the feed still gets a last snapshot.
    clear_block(view);
    publish(view);
    const station_tally& tally = view->tally;
    unsigned boards = tally.ok + tally.failed + tally.interrupted;
    double seconds = elapsed(*view);
    // The JSON format has no comma before its %s because summary_json_members starts with one.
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
