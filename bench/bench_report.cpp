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

// A figure's value in a round; one measured once (round 0) counts in every round.
double value_in_round(const measurements& raw, const std::string& key, int round) {
    const auto found = raw.numbers.find(key);
    if (found == raw.numbers.end()) return NAN;
    auto in_round = found->second.find(round);
    if (in_round == found->second.end()) in_round = found->second.find(0);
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

// Rates are in MB/s (10^6 bytes). A worker that moves a chunk over the link, then through storage,
// then the next, gets the two rates in series; one that overlaps them at best the slower of the two.
double series_rate(double link, double storage) {
    return 1.0 / (1.0 / link + 1.0 / storage);
}

constexpr double MIB = 1048576.0;

// The time a transfer spends per MiB beyond what the link itself needs (ms), from the daemon's rate
// with free storage and the link's ceiling.
double cost_ms_per_mib(double link_side, double ceiling) {
    const double seconds_per_mb = 1.0 / link_side - 1.0 / ceiling;
    return (seconds_per_mb < 0 ? 0 : seconds_per_mb) * (MIB / 1e6) * 1000.0; // NaN stays: not measured
}

// The paced disks measured in this run: paced1, paced2, ...
int paced_disks(const measurements& raw) {
    int n = 0;
    while (raw.numbers.count("paced" + std::to_string(n + 1) + "_write_mbps"))
        ++n;
    return n;
}

// The daemon's transfers: on tmpfs, then on each paced disk, each an upload and a download.
std::vector<std::string> daemon_transfers(const measurements& raw) {
    std::vector<std::string> transfers = {"upload_tmpfs", "download_tmpfs"};
    for (int n = 1; n <= paced_disks(raw); ++n)
        for (const char* direction : {"upload", "download"})
            transfers.push_back(std::string(direction) + "_paced" + std::to_string(n));
    return transfers;
}

// The storages the tool's verified write was measured on: tmpfs, then each paced disk.
std::vector<std::string> tool_write_storages(const measurements& raw) {
    std::vector<std::string> storages = {"tmpfs"};
    for (int n = 1; n <= paced_disks(raw); ++n)
        storages.push_back("paced" + std::to_string(n));
    return storages;
}

// The images the verified write is projected to the board for.
const std::pair<const char*, double> projected_images[] = {{"64mib", 64 * 1048576.0},
                                                           {"4gib", 4096 * 1048576.0}};

// Adds, round by round, the figures that follow from the measured ones.
void derive(measurements& raw) {
    const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::vector<int> rounds;
    for (const auto& [key, values] : raw.numbers)
        for (const auto& [round, value] : values)
            if (std::find(rounds.begin(), rounds.end(), round) == rounds.end()) rounds.push_back(round);
    const int disks = paced_disks(raw);
    for (int round : rounds) {
        auto get = [&](const std::string& key) { return value_in_round(raw, key, round); };
        auto set = [&](const std::string& key, double value) { raw.numbers[key][round] = value; };
        const double bound_tmpfs = series_rate(get("ceiling_out_mbps"), get("storage_tmpfs_mbps"));
        set("upload_bound_tmpfs_mbps", bound_tmpfs);
        set("download_tmpfs_ratio", get("download_tmpfs_mbps") / get("ceiling_in_mbps"));
        set("upload_tmpfs_ratio", get("upload_tmpfs_mbps") / bound_tmpfs);
        const double upload_cost = cost_ms_per_mib(get("upload_tmpfs_mbps"), get("ceiling_out_mbps"));
        const double download_cost = cost_ms_per_mib(get("download_tmpfs_mbps"), get("ceiling_in_mbps"));
        set("upload_cost_ms_per_mib", upload_cost);
        set("download_cost_ms_per_mib", download_cost);
        // Against each paced disk, the link side is the daemon's own rate with free storage: the
        // per-chunk copies through gadgetfs are a floor that overlapping storage cannot remove.
        for (int n = 1; n <= disks; ++n) {
            const std::string disk = "paced" + std::to_string(n);
            for (const char* direction : {"upload", "download"}) {
                const std::string transfer = std::string(direction) + "_" + disk;
                const double link_side = get(std::string(direction) + "_tmpfs_mbps");
                const double storage = get(disk + (direction[0] == 'u' ? "_write_mbps" : "_read_mbps"));
                const double serial = series_rate(link_side, storage);
                const double slower = std::min(link_side, storage);
                set(transfer + "_serial_mbps", serial);
                set(transfer + "_min_mbps", slower);
                set(transfer + "_serial_ratio", get(transfer + "_mbps") / serial);
                set(transfer + "_ratio", get(transfer + "_mbps") / slower);
            }
        }
        // Against the baseline daemon, when one made the same transfers in this boot.
        for (const std::string& transfer : daemon_transfers(raw))
            set(transfer + "_vs_baseline", get(transfer + "_mbps") / get("baseline_" + transfer + "_mbps"));
        // The real board: its link, its eMMC, and the per-MiB costs measured here.
        const double board_link = get("board_link_mbps");
        const double board_upload_link_side = 1.0 / (1.0 / board_link + upload_cost / 1000.0 / (MIB / 1e6));
        const double board_download_link_side =
            1.0 / (1.0 / board_link + download_cost / 1000.0 / (MIB / 1e6));
        set("board_upload_serial_mbps", series_rate(board_upload_link_side, get("board_emmc_write_mbps")));
        set("board_upload_overlapped_mbps", std::min(board_upload_link_side, get("board_emmc_write_mbps")));
        set("board_download_serial_mbps", series_rate(board_download_link_side, get("board_emmc_read_mbps")));
        set("board_download_overlapped_mbps",
            std::min(board_download_link_side, get("board_emmc_read_mbps")));

        // The tool's verified write: the time with the board's digest over the time with the read-back;
        // and the verification's own time, the verified write's less the unverified one's.
        for (const std::string& storage : tool_write_storages(raw)) {
            const double unverified_s = 1.0 / get("tool_write_none_" + storage + "_mbps");
            const double digest_s = 1.0 / get("tool_write_digest_" + storage + "_mbps");
            const double readback_s = 1.0 / get("tool_write_readback_" + storage + "_mbps");
            set("tool_write_" + storage + "_time_ratio", digest_s / readback_s);
            set("tool_verify_" + storage + "_time_ratio",
                (digest_s - unverified_s) / (readback_s - unverified_s));
        }
        // On the board, the upload and the read-back overlap link and storage; the digest reads the eMMC's
        // next chunk while it hashes the last, at the slower of the two.
        const double board_upload = get("board_upload_overlapped_mbps");
        const double board_readback = get("board_download_overlapped_mbps");
        const double board_digest = std::min(get("board_emmc_read_mbps"), get("board_sha256_mbps"));
        set("board_digest_mbps", board_digest);
        for (const auto& [image, bytes] : projected_images) {
            const std::string name = image;
            const double mb = bytes / 1e6;
            set("board_write_digest_" + name + "_s", mb / board_upload + mb / board_digest);
            set("board_write_readback_" + name + "_s", mb / board_upload + mb / board_readback);
            set("board_write_" + name + "_time_ratio",
                get("board_write_digest_" + name + "_s") / get("board_write_readback_" + name + "_s"));
        }
        // The sparse write against the full write of the same image, both verified, in one boot: end to
        // end, and the board's part alone (without the image's preparation on the emulated host); and the
        // real board's image of 4 GiB with 600 MiB mapped, projected as the whole image's above.
        set("tool_full_write_verify_s", get("tool_full_write_verify_centiseconds") / 100.0);
        set("tool_sparse_write_verify_s", get("tool_sparse_write_verify_centiseconds") / 100.0);
        set("tool_sparse_vs_full_ratio",
            get("tool_sparse_write_verify_centiseconds") / get("tool_full_write_verify_centiseconds"));
        set("tool_sparse_board_vs_full_ratio",
            get("tool_sparse_board_seconds") / get("tool_full_board_seconds"));
        set("tool_sparse_mapped_percent",
            get("tool_sparse_write_bytes") / get("tool_sparse_image_bytes") * 100.0);
        const double sparse_mb = 600 * MIB / 1e6;
        set("board_sparse_600mib_s", sparse_mb / board_upload + sparse_mb / board_digest);
        set("board_sparse_600mib_time_ratio",
            get("board_sparse_600mib_s") / get("board_write_digest_4gib_s"));
        set("daemon_peak_rss_mib", get("daemon_rss_kib") / 1024.0);
        set("daemon_buffers_mib", get("daemon_buffer_bytes") / MIB);
        set("daemon_rss_above_buffers_mib",
            get("daemon_rss_kib") / 1024.0 - get("daemon_buffer_bytes") / MIB);
        set("daemon_cpu_s_per_100mb",
            get("daemon_cpu_ticks") / ticks_per_second / (get("daemon_bytes_moved") / 1e8));
        set("idle_cpu_percent",
            get("idle_cpu_ticks") / ticks_per_second / (get("idle_centiseconds") / 100.0) * 100.0);
    }
}

double figure(const measurements& raw, const std::string& key) {
    const auto found = raw.numbers.find(key);
    return found == raw.numbers.end() ? NAN : median(found->second);
}

enum class target_kind { none, at_least, at_most, below };

struct row_t {
    std::string label;
    std::string value_key;
    std::string ratio_key; // empty, or the ratio shown next to the value (judged when there is a target)
    target_kind kind = target_kind::none;
    double target = 0;
};

std::string format(double value, const char* style = "%.3f") {
    if (std::isnan(value) || std::isinf(value)) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, style, value);
    return text;
}

// A setting as it was given: no trailing zeroes.
std::string setting(const measurements& raw, const std::string& key) {
    return format(figure(raw, key), "%g");
}

// The baseline daemon's rate in a transfer and the daemon's against it; no row without a baseline.
row_t baseline_row(const measurements& raw, const std::string& transfer) {
    const auto found = raw.texts.find("baseline");
    if (found == raw.texts.end()) return {};
    const std::string direction = transfer.substr(0, transfer.find('_'));
    return {"  baseline " + found->second + " " + direction + " (MB/s; daemon / baseline)",
            "baseline_" + transfer + "_mbps", transfer + "_vs_baseline", target_kind::at_least, 1.0};
}

std::vector<row_t> table_rows(const measurements& raw) {
    std::vector<row_t> rows = {
        {"link ceiling, bulk OUT (MB/s)", "ceiling_out_mbps", "", target_kind::none, 0},
        {"link ceiling, bulk IN (MB/s)", "ceiling_in_mbps", "", target_kind::none, 0},
        {"storage, tmpfs image, 1 MiB + fsync (MB/s)", "storage_tmpfs_mbps", "", target_kind::none, 0},
        {"upload bound, tmpfs image (MB/s)", "upload_bound_tmpfs_mbps", "", target_kind::none, 0},
        {"daemon upload, tmpfs = link side (MB/s; / bound)", "upload_tmpfs_mbps", "upload_tmpfs_ratio",
         target_kind::at_least, 0.7},
        {"daemon download, tmpfs = link side (MB/s; / ceiling IN)", "download_tmpfs_mbps",
         "download_tmpfs_ratio", target_kind::at_least, 0.9},
        baseline_row(raw, "upload_tmpfs"),
        baseline_row(raw, "download_tmpfs"),
        {"upload, time per MiB beyond the link (ms)", "upload_cost_ms_per_mib", "", target_kind::none, 0},
        {"download, time per MiB beyond the link (ms)", "download_cost_ms_per_mib", "", target_kind::none, 0},
    };
    for (int n = 1; n <= paced_disks(raw); ++n) {
        const std::string disk = "paced" + std::to_string(n);
        rows.push_back({"paced disk " + std::to_string(n) + ", set to write " +
                            setting(raw, disk + "_set_write_mbps") + ", read " +
                            setting(raw, disk + "_set_read_mbps") + " MB/s",
                        "", "", target_kind::none, 0});
        rows.push_back(
            {"  storage write, 1 MiB + fsync (MB/s)", disk + "_write_mbps", "", target_kind::none, 0});
        rows.push_back(
            {"  storage read, 512000-byte reads (MB/s)", disk + "_read_mbps", "", target_kind::none, 0});
        for (const std::string direction : {"upload", "download"}) {
            const std::string transfer = direction + "_" + disk;
            rows.push_back({"  " + direction + " serial bound (MB/s; daemon / bound)",
                            transfer + "_serial_mbps", transfer + "_serial_ratio", target_kind::none, 0});
            rows.push_back({"  " + direction + " min(link side, storage) (MB/s)", transfer + "_min_mbps", "",
                            target_kind::none, 0});
            rows.push_back({"  daemon " + direction + " (MB/s; / min)", transfer + "_mbps",
                            transfer + "_ratio", target_kind::at_least, 0.9});
            rows.push_back(baseline_row(raw, transfer));
        }
    }
    const std::vector<row_t> rest = {
        {"pelkodfu full write + verify, 256 MiB file-system image, paced disk 1 (s)",
         "tool_full_write_verify_s", "", target_kind::none, 0},
        {"pelkodfu sparse write + verify, same image (s; ratio: to the full write)",
         "tool_sparse_write_verify_s", "tool_sparse_vs_full_ratio", target_kind::at_most, 0.3},
        {"  the board's part alone, full write (s)", "tool_full_board_seconds", "", target_kind::none, 0},
        {"  the board's part alone, sparse write (s; ratio: to the full write's)",
         "tool_sparse_board_seconds", "tool_sparse_board_vs_full_ratio", target_kind::at_most, 0.3},
        {"sparse write: mapped part of the image (%)", "tool_sparse_mapped_percent", "", target_kind::none,
         0},
        {"board projection, 4 GiB image with 600 MiB mapped, sparse write + digest (s; ratio: to the whole "
         "image's)",
         "board_sparse_600mib_s", "board_sparse_600mib_time_ratio", target_kind::none, 0},
        {"daemon buffers, static (MiB)", "daemon_buffers_mib", "", target_kind::none, 0},
        {"daemon peak resident memory, smaps_rollup Rss (MiB)", "daemon_peak_rss_mib", "", target_kind::none,
         0},
        {"daemon peak resident memory above its buffers (MiB)", "daemon_rss_above_buffers_mib", "",
         target_kind::at_most, 1.5},
        {"daemon CPU seconds per 100 MB moved", "daemon_cpu_s_per_100mb", "", target_kind::none, 0},
        {"daemon idle CPU, configured (% of one core)", "idle_cpu_percent", "", target_kind::below, 1.0},
        {"board projection, upload serial (MB/s)", "board_upload_serial_mbps", "", target_kind::none, 0},
        {"board projection, upload overlapped (MB/s)", "board_upload_overlapped_mbps", "", target_kind::none,
         0},
        {"board projection, download serial (MB/s)", "board_download_serial_mbps", "", target_kind::none, 0},
        {"board projection, download overlapped (MB/s)", "board_download_overlapped_mbps", "",
         target_kind::none, 0},
    };
    rows.insert(rows.end(), rest.begin(), rest.end());
    // pelkodfu write's time verified by the board's digest against the read-back's (the ratio): where
    // storage keeps up with the link, the digest should save at least 0.4 of it.
    for (const std::string& storage : tool_write_storages(raw)) {
        const std::string shown = storage == "tmpfs" ? storage : "paced disk " + storage.substr(5);
        rows.push_back({"write + read-back, " + shown + " (MB/s)", "tool_write_readback_" + storage + "_mbps",
                        "", target_kind::none, 0});
        rows.push_back({"write + digest, " + shown + " (MB/s; time / read-back)",
                        "tool_write_digest_" + storage + "_mbps", "tool_write_" + storage + "_time_ratio",
                        target_kind::at_most, 0.6});
        rows.push_back({"no verify, " + shown + " (MB/s; verify time digest/read-back)",
                        "tool_write_none_" + storage + "_mbps", "tool_verify_" + storage + "_time_ratio",
                        target_kind::none, 0});
    }
    rows.push_back({"board projection, digest: eMMC read beside SHA-256 (MB/s)", "board_digest_mbps", "",
                    target_kind::none, 0});
    for (const auto& [name, bytes] : projected_images) {
        const std::string size = bytes < 1e9 ? "64 MiB" : "4 GiB";
        rows.push_back({"board projection, write " + size + " + read-back (s)",
                        std::string("board_write_readback_") + name + "_s", "", target_kind::none, 0});
        rows.push_back({"board projection, write " + size + " + digest (s; / read-back)",
                        std::string("board_write_digest_") + name + "_s",
                        std::string("board_write_") + name + "_time_ratio", target_kind::at_most, 0.6});
    }
    return rows;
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
    std::printf("%-60s %10s %8s %8s  %s\n", "figure", "value", "ratio", "target", "");
    for (const row_t& row : table_rows(raw)) {
        if (row.label.empty()) continue; // a row without its figures (no baseline)
        if (row.value_key.empty()) {     // a heading
            std::printf("%s\n", row.label.c_str());
            continue;
        }
        const bool has_ratio = !row.ratio_key.empty();
        const double ratio = has_ratio ? figure(raw, row.ratio_key) : NAN;
        const double judged = has_ratio ? ratio : figure(raw, row.value_key);
        std::printf("%-60s %10s %8s %8s  %s\n", row.label.c_str(), format(figure(raw, row.value_key)).c_str(),
                    has_ratio ? format(ratio).c_str() : "", target_text(row).c_str(), verdict(row, judged));
    }
    std::printf(
        "Link side: the daemon's own rate with the image on tmpfs, in the same round. Board projection:\n"
        "a %s MB/s link payload, an eMMC writing %s MB/s (1 MiB + flush) and reading %s MB/s, SHA-256\n"
        "at %s MB/s, and the times per MiB beyond the link measured here (on the emulated processors).\n",
        setting(raw, "board_link_mbps").c_str(), setting(raw, "board_emmc_write_mbps").c_str(),
        setting(raw, "board_emmc_read_mbps").c_str(), setting(raw, "board_sha256_mbps").c_str());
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
    for (const auto& [key, text] : shown) {
        if (line.size() > 1) line += ',';
        line += json_string(key);
        line += ':';
        line += text;
    }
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
