// Turns the raw measurements of one benchmark run ("key=value" lines on standard input, from the
// emulated board and the machine that ran it) into the table of figures with their ratios and
// targets, followed by the same figures as one JSON line. Figures not measured show as n/a and null.
// A measurement taken once per round comes as "key@ROUND=value": each figure is the median over the
// rounds, and a ratio is taken within each round first, so both its sides saw the same load.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

using round_values = std::map<int, double>; // round (0: measured once) -> value
struct measurements {
    std::map<std::string, round_values> numbers;
    std::map<std::string, std::string> texts;
};

double value_in_round(const measurements& raw, const std::string& key, int round) {
    const auto found = raw.numbers.find(key);
    if (found == raw.numbers.end()) return NAN;
    const auto in_round = found->second.find(round);
    return in_round == found->second.end() ? NAN : in_round->second;
}

// The median of the rounds that have a value; NaN when none has.
double median(const round_values& rounds) {
    std::vector<double> values;
    for (const auto& [round, value] : rounds)
        if (!std::isnan(value) && !std::isinf(value)) values.push_back(value);
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

// Rates are in MB/s (10^6 bytes). The upload worker receives a chunk, then writes and flushes it,
// then reads the next: its best is the two rates in series.
double series_rate(double link, double storage) {
    return 1.0 / (1.0 / link + 1.0 / storage);
}

double rate(double bytes, double centiseconds) {
    return bytes / (centiseconds / 100.0) / 1e6;
}

// Adds, round by round, the figures that follow from the measured ones.
void derive(measurements& raw) {
    const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::vector<int> rounds;
    for (const auto& [key, values] : raw.numbers)
        for (const auto& [round, value] : values)
            if (std::find(rounds.begin(), rounds.end(), round) == rounds.end()) rounds.push_back(round);
    for (int round : rounds) {
        auto get = [&](const char* key) { return value_in_round(raw, key, round); };
        const double bound_tmpfs = series_rate(get("ceiling_out_mbps"), get("storage_tmpfs_mbps"));
        const double bound_sd = series_rate(get("ceiling_out_mbps"), get("storage_sd_mbps"));
        const struct {
            const char* figure;
            double value;
        } derived[] = {
            {"upload_bound_tmpfs_mbps", bound_tmpfs},
            {"upload_bound_sd_mbps", bound_sd},
            {"download_tmpfs_ratio", get("download_tmpfs_mbps") / get("ceiling_in_mbps")},
            {"upload_tmpfs_ratio", get("upload_tmpfs_mbps") / bound_tmpfs},
            {"upload_sd_ratio", get("upload_sd_mbps") / bound_sd},
            {"tool_write_verify_mbps",
             rate(get("tool_write_verify_bytes"), get("tool_write_verify_centiseconds"))},
            {"daemon_peak_rss_mib", get("daemon_vmhwm_kib") / 1024.0},
            {"daemon_cpu_s_per_100mb",
             get("daemon_cpu_ticks") / ticks_per_second / (get("daemon_bytes_moved") / 1e8)},
            {"idle_cpu_percent",
             get("idle_cpu_ticks") / ticks_per_second / (get("idle_centiseconds") / 100.0) * 100.0},
        };
        for (const auto& entry : derived)
            raw.numbers[entry.figure][round] = entry.value;
    }
}

double figure(const measurements& raw, const std::string& key) {
    const auto found = raw.numbers.find(key);
    return found == raw.numbers.end() ? NAN : median(found->second);
}

enum class target_kind { none, at_least, at_most, below };

struct row_t {
    const char* label;
    const char* value_key;
    const char* ratio_key; // the figure the target applies to when it is a ratio
    target_kind kind;
    double target;
};

const row_t rows[] = {
    {"link ceiling, bulk OUT (MB/s)", "ceiling_out_mbps", nullptr, target_kind::none, 0},
    {"link ceiling, bulk IN (MB/s)", "ceiling_in_mbps", nullptr, target_kind::none, 0},
    {"storage, tmpfs image, 1 MiB + fsync (MB/s)", "storage_tmpfs_mbps", nullptr, target_kind::none, 0},
    {"storage, SD card, 1 MiB + fsync (MB/s)", "storage_sd_mbps", nullptr, target_kind::none, 0},
    {"upload bound, tmpfs image (MB/s)", "upload_bound_tmpfs_mbps", nullptr, target_kind::none, 0},
    {"upload bound, SD card (MB/s)", "upload_bound_sd_mbps", nullptr, target_kind::none, 0},
    {"daemon download, tmpfs image (MB/s; / ceiling IN)", "download_tmpfs_mbps", "download_tmpfs_ratio",
     target_kind::at_least, 0.9},
    {"daemon upload, tmpfs image (MB/s; / bound)", "upload_tmpfs_mbps", "upload_tmpfs_ratio",
     target_kind::at_least, 0.7},
    {"daemon upload, SD card (MB/s; / bound)", "upload_sd_mbps", "upload_sd_ratio", target_kind::at_least,
     0.7},
    {"pelkodfu write + verify, end to end (MB/s)", "tool_write_verify_mbps", nullptr, target_kind::none, 0},
    {"daemon peak resident memory (MiB)", "daemon_peak_rss_mib", nullptr, target_kind::at_most, 4.5},
    {"daemon CPU seconds per 100 MB moved", "daemon_cpu_s_per_100mb", nullptr, target_kind::none, 0},
    {"daemon idle CPU, configured (% of one core)", "idle_cpu_percent", nullptr, target_kind::below, 1.0},
};

std::string format(double value) {
    if (std::isnan(value) || std::isinf(value)) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// "met", "MISSED", or "" when the row has no target or its figure was not measured.
const char* verdict(const row_t& row, double judged) {
    if (row.kind == target_kind::none || std::isnan(judged)) return "";
    const bool met = row.kind == target_kind::at_least  ? judged >= row.target
                     : row.kind == target_kind::at_most ? judged <= row.target
                                                        : judged < row.target;
    return met ? "met" : "MISSED";
}

std::string target_text(const row_t& row) {
    const char* relation[] = {"", ">= ", "<= ", "< "};
    if (row.kind == target_kind::none) return "";
    char text[16];
    std::snprintf(text, sizeof text, "%s%.2f", relation[static_cast<int>(row.kind)], row.target);
    return text;
}

void print_table(const measurements& raw) {
    std::printf("%-52s %10s %8s %8s  %s\n", "figure", "value", "ratio", "target", "");
    for (const row_t& row : rows) {
        const double ratio = row.ratio_key ? figure(raw, row.ratio_key) : NAN;
        const double judged = row.ratio_key ? ratio : figure(raw, row.value_key);
        std::printf("%-52s %10s %8s %8s  %s\n", row.label, format(figure(raw, row.value_key)).c_str(),
                    row.ratio_key ? format(ratio).c_str() : "", target_text(row).c_str(),
                    verdict(row, judged));
    }
}

std::string json_string(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        if (static_cast<unsigned char>(c) >= 0x20) quoted += c;
    }
    return quoted + "\"";
}

void print_json(const measurements& raw) {
    std::map<std::string, std::string> shown; // one key order for texts and numbers
    for (const auto& [key, text] : raw.texts)
        shown[key] = json_string(text);
    for (const auto& [key, values] : raw.numbers) {
        const double value = median(values);
        shown[key] = std::isnan(value)            ? "null"
                     : value == std::trunc(value) ? std::to_string(static_cast<long long>(value))
                                                  : format(value);
    }
    std::string line = "{";
    for (const auto& [key, text] : shown)
        line += (line.size() > 1 ? "," : "") + json_string(key) + ":" + text;
    std::printf("%s}\n", line.c_str());
}

// "key=value" or "key@ROUND=value"; a value that is not a number is kept as text.
void parse_line(const std::string& line, measurements& raw) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) return;
    std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    int round = 0;
    const size_t at = key.find('@');
    if (at != std::string::npos) {
        round = std::atoi(key.c_str() + at + 1);
        key.resize(at);
    }
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    if (!value.empty() && *end == '\0')
        raw.numbers[key][round] = number;
    else
        raw.texts[key] = value;
}

} // namespace

int main() {
    measurements raw;
    std::string line;
    while (std::getline(std::cin, line))
        parse_line(line, raw);
    derive(raw);
    print_table(raw);
    print_json(raw);
    return 0;
}
