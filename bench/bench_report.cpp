// Turns the raw measurements of one benchmark run ("key=value" lines on standard input, from the
// emulated board and the machine that ran it) into the table of figures with their ratios and
// targets, followed by the same figures as one JSON line. Figures not measured show as n/a and null.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

namespace {

using measurements = std::map<std::string, std::string>;

double number(const measurements& raw, const std::string& key) {
    const auto found = raw.find(key);
    if (found == raw.end() || found->second.empty()) return NAN;
    char* end = nullptr;
    const double value = std::strtod(found->second.c_str(), &end);
    return *end == '\0' ? value : NAN;
}

// Rates are in MB/s (10^6 bytes). The upload worker receives a chunk, then writes and flushes it,
// then reads the next: its best is the two rates in series.
double series_rate(double link, double storage) { return 1.0 / (1.0 / link + 1.0 / storage); }

double rate(double bytes, double centiseconds) { return bytes / (centiseconds / 100.0) / 1e6; }

// Adds the figures that follow from the measured ones.
void derive(measurements& raw) {
    const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double ceiling_out = number(raw, "ceiling_out_mbps");
    const double ceiling_in = number(raw, "ceiling_in_mbps");
    const struct {
        const char* figure;
        double value;
    } derived[] = {
        {"upload_bound_tmpfs_mbps", series_rate(ceiling_out, number(raw, "storage_tmpfs_mbps"))},
        {"upload_bound_sd_mbps", series_rate(ceiling_out, number(raw, "storage_sd_mbps"))},
        {"tool_write_verify_mbps",
         rate(number(raw, "tool_write_verify_bytes"), number(raw, "tool_write_verify_centiseconds"))},
        {"daemon_peak_rss_mib", number(raw, "daemon_vmhwm_kib") / 1024.0},
        {"daemon_cpu_s_per_100mb",
         number(raw, "daemon_cpu_ticks") / ticks_per_second / (number(raw, "daemon_bytes_moved") / 1e8)},
        {"idle_cpu_percent",
         number(raw, "idle_cpu_ticks") / ticks_per_second / (number(raw, "idle_centiseconds") / 100.0) * 100.0},
    };
    for (const auto& entry : derived) raw[entry.figure] = std::to_string(entry.value);
    raw["download_tmpfs_ratio"] = std::to_string(number(raw, "download_tmpfs_mbps") / ceiling_in);
    raw["upload_tmpfs_ratio"] =
        std::to_string(number(raw, "upload_tmpfs_mbps") / number(raw, "upload_bound_tmpfs_mbps"));
    raw["upload_sd_ratio"] = std::to_string(number(raw, "upload_sd_mbps") / number(raw, "upload_bound_sd_mbps"));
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
    {"daemon upload, SD card (MB/s; / bound)", "upload_sd_mbps", "upload_sd_ratio", target_kind::at_least, 0.7},
    {"pelkodfu write + verify, end to end (MB/s)", "tool_write_verify_mbps", nullptr, target_kind::none, 0},
    {"daemon peak resident memory (MiB)", "daemon_peak_rss_mib", nullptr, target_kind::at_most, 3.0},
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
const char* verdict(const row_t& row, double figure) {
    if (row.kind == target_kind::none || std::isnan(figure)) return "";
    const bool met = row.kind == target_kind::at_least ? figure >= row.target
                     : row.kind == target_kind::at_most ? figure <= row.target
                                                        : figure < row.target;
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
        const double ratio = row.ratio_key ? number(raw, row.ratio_key) : NAN;
        const double figure = row.ratio_key ? ratio : number(raw, row.value_key);
        std::printf("%-52s %10s %8s %8s  %s\n", row.label, format(number(raw, row.value_key)).c_str(),
                    row.ratio_key ? format(ratio).c_str() : "", target_text(row).c_str(), verdict(row, figure));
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
    std::string line = "{";
    for (const auto& [key, text] : raw) {
        const double value = number(raw, key);
        const bool numeric = !std::isnan(value) || text == "nan" || text == "-nan";
        std::string shown = !numeric                                   ? json_string(text)
                            : std::isnan(value) || std::isinf(value) ? "null"
                            : value == std::trunc(value)             ? std::to_string(static_cast<long long>(value))
                                                                     : format(value);
        line += (line.size() > 1 ? "," : "") + json_string(key) + ":" + shown;
    }
    std::printf("%s}\n", line.c_str());
}

} // namespace

int main() {
    measurements raw;
    std::string line;
    while (std::getline(std::cin, line)) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        raw[line.substr(0, equals)] = line.substr(equals + 1);
    }
    derive(raw);
    print_table(raw);
    print_json(raw);
    return 0;
}
