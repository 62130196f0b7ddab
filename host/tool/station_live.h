// A station's live state as its viewers see it: one place per USB port, kept in path order, with what
// the board there is doing, and the run's header (target, counts, pace, the last failures). A plain
// record that the station's view updates under its lock; its snapshot is the record's schema plus
// live fields, the JSON that the page and /state.json show.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "board_report.h"
#include "progress.h"
#include "run_record.h"

enum class port_phase { waiting, checking, writing, verifying, passed, failed, refused, gone };

// "waiting", "checking", ...: the word the terminal and the page show.
const char* port_phase_word(port_phase phase);

struct port_state {
    std::string path = {};
    unsigned number = 0; // the board's arrival number, 0 while none came
    port_phase phase = port_phase::waiting;
    transfer_progress progress = {0, 0, 0}; // of the phase (writing, verifying)
    std::string serial = {}, product = {}, image = {};
    std::string result = {}; // "ok", "wrong_board", ...: empty until the board ended
    std::string reason = {}; // why it failed or was refused, in plain words
};

struct live_failure {
    unsigned number;
    std::string path, serial, result, reason;
};

// The last failures the header lists, newest first.
inline constexpr size_t LIVE_LAST_FAILURES = 5;

struct live_state {
    std::vector<port_state> ports; // in path order ("1-1.2" before "1-1.10")
    uint64_t target = 0;           // --count, 0: none
    unsigned passed = 0, failed = 0, refused = 0, interrupted = 0;
    std::deque<live_failure> last_failures;
};

void live_started(live_state* state, unsigned number, const board_record& board, const std::string& image);
// A transfer's progress: "write" and "verify" are the phases the write path reports.
void live_progress(live_state* state, unsigned number, const char* phase, const transfer_progress& progress);
void live_finished(live_state* state, unsigned number, const board_report& report);
// The board left before it was served.
void live_left(live_state* state, unsigned number);
// The ports where a board stands now: a finished board that was taken away leaves its place waiting.
// True when a place changed.
bool live_present(live_state* state, const std::vector<std::string>& paths);

// Boards that ended, the k of "k of N".
unsigned live_done(const live_state& state);
// Why a board failed, in plain words: a refusal's own reason, else the sentence of its failure class.
std::string plain_reason(pelko_status status, const std::string& detail);
// True when a orders before b as USB paths: bus, then each port number.
bool port_path_before(const std::string& a, const std::string& b);

// {"schema":..,"station":true,"station_id":..,"tag":..,"target":..,"done":..,"passed":..,
// "boards_per_hour":..,"elapsed_seconds":..,"ports":[...],"last_failures":[...]}.
std::string live_snapshot_json(const live_state& state, double elapsed_seconds, const record_origin& origin);
