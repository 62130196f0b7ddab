/*
 * Tracks what stands at each port of a station and renders it, with the totals, as one JSON
 * snapshot. live_started takes over the row of a path and marks it with the board's number; later
 * updates find the row by that number, so one for a board whose row has since been taken over
 * changes nothing. live_present clears ended rows once their path is no longer attached. Nothing
 * here locks, so threads sharing a state must take turns.
 */
#include "station_live.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "json_text.h"
#include "station_summary.h"

namespace {

// Indexed by the value of port_phase, so the order must match the enum's.
constexpr const char* phase_words[] = {"waiting", "checking", "writing", "verifying",
                                       "passed",  "failed",   "refused", "gone"};

// Finds the row of path or inserts one. The binary search needs ports sorted by port_path_before,
// so rows must be added only through here and keep their path.
port_state* port_at(live_state* state, const std::string& path) {
    auto place = std::lower_bound(
        state->ports.begin(), state->ports.end(), path,
        [](const port_state& port, const std::string& p) { return port_path_before(port.path, p); });
    // lower_bound stops at the first row not before path: any other path there means the row is
    // missing, and this is its sorted place.
    if (place == state->ports.end() || place->path != path)
        place = state->ports.insert(place, {.path = path});
    return &*place;
}

port_state* port_of(live_state* state, unsigned number) {
    for (port_state& port : state->ports)
        if (port.number == number) return &port;
    return nullptr;
}

// In these phases progress no longer counts and live_present may clear the row.
bool ended(port_phase phase) {
    return phase == port_phase::passed || phase == port_phase::failed || phase == port_phase::refused ||
           phase == port_phase::gone;
}

// Bus, then port numbers: "3-1.2" is {3, 1, 2}; text that is no number sorts as 0.
std::vector<unsigned long> path_numbers(const std::string& path) {
    std::vector<unsigned long> numbers;
    const char* text = path.c_str();
    while (*text) {
        char* end;
        numbers.push_back(strtoul(text, &end, 10));
        // Skips one separator, whatever it is. Where no number stands, strtoul does not advance,
        // and this step is what keeps the loop from running forever.
        text = *end ? end + 1 : end;
    }
    return numbers;
}

std::string decimal(const char* format, double value) {
    char text[32];
    snprintf(text, sizeof text, format, value);
    return text;
}

std::string optional_text(const std::string& text) {
    return text.empty() ? "null" : json_string(text);
}

// With 50000000 of 200000000 bytes done in 5 seconds, the rate is 10000000 and the ETA 15.0.
// Outside writing and verifying both are null.
std::string port_json(const port_state& port) {
    const transfer_progress& progress = port.progress;
    bool moving = port.phase == port_phase::writing || port.phase == port_phase::verifying;
    double rate = moving && progress.seconds > 0 ? double(progress.done) / progress.seconds : 0;
    // A rate of 0 would divide by zero, and a total below done would wrap round in the unsigned
    // subtraction.
    bool eta_known = rate > 0 && progress.total >= progress.done;
    return json_object({
        {"path", json_string(port.path), {}},
        {"number", port.number ? std::to_string(port.number) : "null", {}},
        {"phase", json_string(port_phase_word(port.phase)), {}},
        {"done_bytes", std::to_string(progress.done), {}},
        {"total_bytes", std::to_string(progress.total), {}},
        {"rate", moving ? decimal("%.0f", rate) : "null", {}},
        {"eta_seconds",
         eta_known ? decimal("%.1f", double(progress.total - progress.done) / rate) : "null",
         {}},
        {"serial", optional_text(port.serial), {}},
        {"product", optional_text(port.product), {}},
        {"image", optional_text(port.image), {}},
        {"result", optional_text(port.result), {}},
        {"reason", optional_text(port.reason), {}},
    });
}

std::string failure_json(const live_failure& failure) {
    return json_object({{"number", std::to_string(failure.number), {}},
                        {"path", json_string(failure.path), {}},
                        {"serial", optional_text(failure.serial), {}},
                        {"result", json_string(failure.result), {}},
                        {"reason", json_string(failure.reason), {}}});
}

} // namespace

const char* port_phase_word(port_phase phase) {
    return phase_words[size_t(phase)];
}

// Compares numbers, so "3-2" comes before "3-10". The text breaks ties such as "3-1" and "3.1",
// both {3, 1}; otherwise port_at could take two paths for equal and miss a row.
bool port_path_before(const std::string& a, const std::string& b) {
    return path_numbers(a) < path_numbers(b) || (path_numbers(a) == path_numbers(b) && a < b);
}

// Replaces the whole row, so no result, reason or progress of the port's previous board remains.
void live_started(live_state* state, unsigned number, const board_record& board, const std::string& image) {
    *port_at(state, board.path) = {.path = board.path,
                                   .number = number,
                                   .phase = port_phase::checking,
                                   .serial = board.serial,
                                   .product = board.product,
                                   .image = image};
}

void live_progress(live_state* state, unsigned number, const char* phase, const transfer_progress& progress) {
    port_state* port = port_of(state, number);
    // Progress arriving after the end must not turn a finished row back into a moving one.
    if (!port || ended(port->phase)) return;
    port->phase = std::string(phase) == "verify" ? port_phase::verifying : port_phase::writing;
    port->progress = progress;
}

void live_finished(live_state* state, unsigned number, const board_report& report) {
    port_state* port = port_of(state, number);
    if (!port) return;
    port->result = pelko_status_name(report.status);
    // The report's image name wins over the one given at the start, which is empty when a manifest
    // chooses the image.
    if (report.record.image_name) port->image = *report.record.image_name;
    if (report.status == PELKO_OK) {
        port->phase = port_phase::passed;
        ++state->passed;
        return;
    }
    port->reason = plain_reason(report.status, report.detail);
    // Shown as failed but counted apart, and kept out of last_failures.
    if (report.status == PELKO_ERROR_INTERRUPTED) {
        port->phase = port_phase::failed;
        ++state->interrupted;
        return;
    }
    bool refused = report.status == PELKO_ERROR_WRONG_BOARD;
    port->phase = refused ? port_phase::refused : port_phase::failed;
    ++(refused ? state->refused : state->failed);
    // Newest first, refused boards included; beyond the limit the oldest drops off the back.
    state->last_failures.push_front({number, port->path, port->serial, port->result, port->reason});
    if (state->last_failures.size() > LIVE_LAST_FAILURES) state->last_failures.pop_back();
}

// Raises no counter, so the board is absent from live_done.
void live_left(live_state* state, unsigned number) {
    port_state* port = port_of(state, number);
    if (port) port->phase = port_phase::gone;
}

// Returns whether a row was cleared. Rows still in progress stay even when their path is missing
// from paths, because live_finished has yet to find them by number.
bool live_present(live_state* state, const std::vector<std::string>& paths) {
    bool changed = false;
    for (port_state& port : state->ports)
        if (ended(port.phase) && std::find(paths.begin(), paths.end(), port.path) == paths.end()) {
            // Only the path survives, so the port keeps its place in the sorted list.
            port = {.path = port.path};
            changed = true;
        }
    return changed;
}

unsigned live_done(const live_state& state) {
    return state.passed + state.failed + state.refused + state.interrupted;
}

// A wrong board is explained by its own detail when there is one. Other failures get the status's
// fixed sentence, and the detail only where the status has none.
std::string plain_reason(pelko_status status, const std::string& detail) {
    if (status == PELKO_ERROR_WRONG_BOARD && !detail.empty()) return detail;
    const char* sentence = pelko_status_sentence(status);
    return sentence ? sentence : detail;
}

std::string live_snapshot_json(const live_state& state, double elapsed_seconds, const record_origin& origin) {
    // Both arrays stay open while they are filled, so a size of 1 means no comma yet; the closing
    // brackets are added below.
    std::string ports = "[", failures = "[";
    for (const port_state& port : state.ports)
        ports += (ports.size() > 1 ? "," : "") + port_json(port);
    for (const live_failure& failure : state.last_failures)
        failures += (failures.size() > 1 ? "," : "") + failure_json(failure);
    // Only boards is filled in for the pace; it counts failed, refused and interrupted boards as
    // well as passed ones.
    station_summary pace;
    pace.boards = live_done(state);
    return json_object({
        {"schema", std::to_string(RECORD_SCHEMA), {}},
        {"station", "true", {}},
        {"station_id", json_string(origin.station_id), {}},
        {"tag", optional_text(origin.tag), {}},
        {"target", state.target ? std::to_string(state.target) : "null", {}},
        {"done", std::to_string(live_done(state)), {}},
        {"passed", std::to_string(state.passed), {}},
        {"failed", std::to_string(state.failed), {}},
        {"refused", std::to_string(state.refused), {}},
        {"interrupted", std::to_string(state.interrupted), {}},
        {"boards_per_hour", decimal("%.1f", boards_per_hour(pace, elapsed_seconds)), {}},
        {"elapsed_seconds", decimal("%.1f", elapsed_seconds), {}},
        {"ports", ports + "]", {}},
        {"last_failures", failures + "]", {}},
    });
}
