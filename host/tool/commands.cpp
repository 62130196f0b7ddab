/*
 * Runs one command against one board and gathers the outcome in a board_report: labelled fields, a
 * status, a detail text with the reason of a failure, and an operation record. run_board_command
 * resets the report, opens the board, lets run_command_on_link pick the handler, then closes the
 * link and completes times and result. Handlers append fields as results come in, so a command
 * that fails late still shows what it learned. Write and verify share report_image, whose order
 * matters: board facts, probe, plan, fit check, upload, end of the image, then verification.
 */
#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "board_description.h"
#include "board_info.h"
#include "board_verification.h"
#include "bulk_stream.h"
#include "device_text.h"
#include "human_units.h"
#include "image_feed.h"
#include "image_transfer.h"
#include "image_upload.h"
#include "interruption.h"
#include "platform.h"
#include "usb_link.h"
#include "vendor_requests.h"
#include "whole_write.h"

namespace {

// Fields keep the order of the calls. Callers pass an empty key for a row that has just a label,
// and an empty label for one that has just a key.
void add_field(board_report* report, const char* key, const char* label, const std::string& value) {
    report->fields.push_back({.key = key, .label = label, .value = value, .is_number = false});
}
// The number is stored as decimal text like other values; is_number is what tells it apart from a
// string.
void add_number(board_report* report, const char* key, const char* label, uint64_t value) {
    report->fields.push_back({.key = key, .label = label, .value = std::to_string(value), .is_number = true});
}
// Reads errno, so it must be called straight after the failed call, before anything else can
// change it. Returning the status lets callers fill in the detail and fail in one statement.
pelko_status file_error(std::string* detail, const std::string& what, const std::string& path) {
    *detail = what + " " + path + ": " + strerror(errno);
    return PELKO_ERROR_FILE;
}

// Sends a request made from the operation code alone. PELKO_OK says that the exchange worked, not
// that the tool behind it did: callers judge the reply's text themselves, for example with
// tool_failed.
pelko_status run_operation(board_link* link, unsigned operation, std::vector<uint8_t>* reply,
                           std::string* detail) {
    return run_vendor_request(link, operation, make_vendor_request(operation), reply, detail);
}

// What the daemon puts in a reply when it could not start a tool on the board.
constexpr std::string_view TOOL_NOT_STARTED = "Failed to run command";

} // namespace

// Judges a tool by its text, as the request's status does not cover it. An empty answer or one
// that begins with TOOL_NOT_STARTED is a failure; any other text passes, even one with those words
// further in. It stands outside the unnamed namespaces and so can be called from other sources.
bool tool_failed(const std::string& output) {
    return output.empty() || output.starts_with(TOOL_NOT_STARTED);
}

namespace {

// Adds what went wrong with one board tool to the report's detail.
void add_tool_failure(board_report* report, const std::string& what, const std::string& output) {
    // Appends after "; " when a reason is there already, so an earlier failure is not lost.
    report->detail += (report->detail.empty() ? "" : "; ") + what +
                      (output.empty() ? " gave an empty answer" : " failed: \"" + output + "\"");
}

// A known size gives two rows, the exact byte count and a readable form. An unknown one gives a
// single row under its own key, with the board's "-1" and "-2" put into words and other answers
// quoted as they came.
void add_flash_fields(board_report* report, const flash_size& size) {
    if (size.known) {
        add_number(report, "", "Flash size (bytes)", size.bytes);
        add_field(report, "", "Flash size", human_bytes(size.bytes));
        return;
    }
    add_field(report, "flash_size_error", "Flash size",
              size.raw == "-1"   ? "unknown: the board could not open its flash (-1)"
              : size.raw == "-2" ? "unknown: the flash size query failed (-2)"
                                 : "unknown: \"" + size.raw + "\"");
}

void add_health_fields(board_report* report, const emmc_health& health) {
    // Without decoded registers there is nothing to name apart, so the raw answer is reported as
    // it came, and an empty answer is told from an unreadable one.
    if (!health.decoded) {
        add_field(report, "emmc_health_raw", "eMMC health (raw)", health.raw);
        add_field(report, "emmc_health", "eMMC health",
                  health.raw.empty() ? "unknown: the board's eMMC query gave nothing" : "not decodable");
        return;
    }
    // The three registers apart, as the rows below name them.
    add_field(report, "emmc_health_raw", "eMMC health (raw)",
              register_text(health.life_time_a) + " " + register_text(health.life_time_b) + " " +
                  register_text(health.pre_eol));
    // From here each register gives two rows: its value under a label, then its meaning under a
    // key with no label.
    add_field(report, "", "eMMC life time A", register_text(health.life_time_a));
    add_field(report, "emmc_life_a_text", "", life_time_band(health.life_time_a));
    add_field(report, "", "eMMC life time B", register_text(health.life_time_b));
    add_field(report, "emmc_life_b_text", "", life_time_band(health.life_time_b));
    add_field(report, "", "eMMC pre-EOL", register_text(health.pre_eol));
    add_field(report, "emmc_pre_eol_text", "", pre_eol_state(health.pre_eol));
}

// Every part is shown; a board tool that failed (eMMC query, bridge serial) fails the command.
pelko_status report_info(board_link* link, board_report* report) {
    board_facts facts;
    // If the facts cannot be read at all, the command ends here with no fields; a single failed
    // tool is handled further down, after the rows are added.
    pelko_status status = read_board_facts(link, &facts, &report->detail);
    if (status != PELKO_OK) return status;
    report->facts = facts;
    record_board_facts(facts, &report->record);
    add_field(report, "", "Version", facts.version.empty() ? "unknown" : facts.version);
    add_flash_fields(report, facts.flash);
    add_health_fields(report, facts.health);
    add_field(report, "", "Bridge serial", facts.bridge_serial.value_or("unknown: the bridge tool failed"));
    // Tests the raw answer and not health.decoded: an answer that came but could not be decoded is
    // shown as such and does not fail the command.
    bool health_failed = tool_failed(facts.health.raw);
    if (!health_failed && facts.bridge_serial) return PELKO_OK;
    // The notes become the failure's detail. They are added on this path alone, so a successful
    // info leaves the detail as it was.
    for (const std::string& note : facts.notes)
        report->detail += (report->detail.empty() ? "" : "; ") + note;
    return PELKO_ERROR_BOARD_TOOL;
}

// The row with the requested LED name is added before the bridge's answer is judged, so a refused
// command still shows what was asked and what the bridge said.
pelko_status report_led(board_link* link, const cli_options& options, board_report* report) {
    std::vector<uint8_t> reply;
    pelko_status status = run_operation(link, options.led_operation, &reply, &report->detail);
    if (status != PELKO_OK) return status;
    add_field(report, "led", "LED ring", options.led_name);
    std::string answer =
        device_output_text(reply.data() + PELKO_REPLY_HEADER, reply.size() - PELKO_REPLY_HEADER);
    add_field(report, "bridge_answer", "Bridge answered", answer);
    if (!tool_failed(answer)) return PELKO_OK;
    add_tool_failure(report, "the bridge's LED ring command", answer);
    return PELKO_ERROR_BOARD_TOOL;
}

// Judges the request's status alone and does not look at the reply's text; the "Sent" row
// therefore claims no more than that the request went through.
pelko_status report_power(board_link* link, unsigned operation, const char* what, board_report* report) {
    std::vector<uint8_t> reply;
    pelko_status status = run_operation(link, operation, &reply, &report->detail);
    if (status == PELKO_OK) add_field(report, "sent", "Sent", what);
    return status;
}

// The board's flash size reply, parsed.
pelko_status query_flash_size(board_link* link, flash_size* size, std::string* detail) {
    std::vector<uint8_t> reply;
    pelko_status status = run_operation(link, ORLIX_GET_FLASHSIZE, &reply, detail);
    // PELKO_OK does not mean that a size is known: callers must also look at size.known. On a
    // failed request *size is left untouched.
    if (status == PELKO_OK) *size = parse_flash_size(reply_payload_text(reply.data(), reply.size()));
    return status;
}

// An image the board's flash cannot hold is refused before the upload starts (the board's image
// file could grow past the flash and read back whole, yet the board would not boot it). A board that
// does not know its flash size is written as before, with a warning.
pelko_status check_image_fits(const flash_size& size, const prepared_image& image, board_report* report) {
    if (!size.known) {
        add_field(report, "warning", "Warning",
                  "the board reports no flash size (\"" + size.raw +
                      "\"): the image is written without checking that it fits");
        return PELKO_OK;
    }
    // An image exactly as large as the flash fits; one byte more is refused. The comparison takes
    // the full image size, not the mapped bytes, so a sparse image with little data is still
    // refused when its size goes past the flash.
    if (image.size <= size.bytes) return PELKO_OK;
    report->detail = image.name + " (" + std::to_string(image.size) +
                     " bytes) is larger than the board's flash (" + std::to_string(size.bytes) + " bytes)";
    return PELKO_ERROR_BAD_IMAGE;
}

// A sparse write in the text: what the map was and the bytes it covered (the record has both).
void add_sparse_fields(board_report* report, const prepared_image& image, const image_upload& plan) {
    // A plan that is not sparse adds no rows. Skipped blocks are listed for a delta alone, as
    // otherwise no blocks are compared with what the board holds.
    if (!plan.sparse) return;
    std::string from = image.map_origin == image_map_origin::bmap ? "the block map " + image.map_name
                       : image.map_origin == image_map_origin::android_sparse ? "the Android sparse image"
                                                                              : "the file's data regions";
    add_field(report, "", "Sparse", std::to_string(image.map.extents.size()) + " extents from " + from);
    add_number(report, "", "Mapped bytes", plan.mapped);
    if (plan.delta) add_number(report, "", "Blocks skipped", plan.blocks_skipped);
}

// A fault of an image found while it was sent: the board holds what reached it, and is not asked for
// its digest of it.
pelko_status partial_image(pelko_status status, board_report* report) {
    // Appends to the reason already in the detail, so it must be called after that was set. The
    // count is the one the upload's progress callback last stored in the record.
    report->detail += "; " + std::to_string(report->record.bytes_written) +
                      " bytes of it reached the board, which now holds a partial image";
    return status;
}

// write (upload, then verify unless --no-verify) and verify (verify only) of the prepared image; the
// board's digest verifies where the board offers it, else (or with --readback) the read-back.
pelko_status report_image(board_link* link, const cli_options& options, bool upload,
                          const prepared_image& image, const command_progress& progress,
                          board_report* report) {
    operation_record& record = report->record;
    add_field(report, "", "Image", image.name);
    add_field(report, "image_format", "Image format", image_format_name(image.format));
    record.input_format = input_format_name(image);
    record.input_compression = input_compression_name(image);
    add_number(report, "", "Image size", image.size);
    // An image still being read has its digests once it has been read to its end.
    const bool fed = image.feed != nullptr;
    if (!fed) add_field(report, "", "Image SHA-256", image.sha256);
    // A verify command checks whatever options.verify says; that switch counts for a write alone.
    bool verify = !upload || options.verify;
    // Checked before the board is asked for anything, and also when its digest may do the work,
    // because verification can still fall back to a read-back, which could not cover a larger
    // image.
    if (verify && image.size > PELKO_READ_LENGTH_MAX) {
        report->detail = image.name + " is larger than the " + std::to_string(PELKO_READ_LENGTH_MAX) +
                         " bytes that a read-back can cover";
        return PELKO_ERROR_USAGE;
    }
    // Facts handed in by the caller of run_board_command are reused; otherwise they are read now.
    // The fit check below dereferences them, so they must be set from here on.
    if (!report->facts) {
        board_facts facts;
        pelko_status status = read_board_facts(link, &facts, &report->detail);
        if (status != PELKO_OK) return status;
        report->facts = facts;
        record_board_facts(facts, &record);
    }
    board_records board{false, 0};
    // A write is probed in any case because the upload plan depends on what the board offers. A
    // verify with --readback is not, and goes on with the empty board_records above.
    if (upload || (verify && !options.readback)) {
        pelko_status status = probe_board_records(link, &board, &report->detail);
        if (status != PELKO_OK) return status;
    }
    image_upload plan = plan_image_upload(image, board, options.readback, !options.no_delta);
    if (upload) {
        // Must stay ahead of the upload: once bytes are sent, a refusal would leave the board's
        // old image already replaced.
        pelko_status status = check_image_fits(report->facts->flash, image, report);
        if (status != PELKO_OK) return status;
        auto start = std::chrono::steady_clock::now();
        // Captures plan by reference: the upload gets the same plan by pointer, so the progress
        // total follows plan.bytes if it is changed on the way.
        auto sent = [&](uint64_t done) {
            record.bytes_written = done; // what the board confirmed, also when the upload fails
            progress("write", done, plan.bytes);
        };
        auto go_on = [](std::string* detail) { return check_interruption("image incomplete", detail); };
        status = upload_prepared_image(link, image, board, go_on, sent, &plan, &report->detail);
        // Time and plan figures go into the record before the status is judged, so a failed upload
        // leaves them there too.
        record.write_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        record.sparse = plan.sparse;
        record.mapped_bytes = plan.mapped;
        record.bytes_sent = plan.bytes;
        record.blocks_skipped = plan.blocks_skipped;
        if (!plan.note.empty()) add_field(report, "note", "Note", plan.note);
        // Must come before the general return below, which would lose the note that the board now
        // holds part of the image.
        if (status == PELKO_ERROR_BAD_IMAGE && fed) return partial_image(status, report);
        if (status != PELKO_OK) return status;
        add_sparse_fields(report, image, plan);
        // The rate counts the bytes sent, not the image size: an image of 1,000,000 bytes of which
        // 200,000 were sent in 2 seconds gives 100,000 bytes per second. A time of zero gives 0
        // instead of a division by zero.
        record.rate = record.write_seconds > 0 ? double(plan.bytes) / record.write_seconds : 0;
        add_number(report, "", "Bytes written", plan.bytes);
        add_field(report, "", "Write rate", format_rate(plan.bytes, record.write_seconds));
    }
    prepared_image whole;
    // Runs even when no verification follows, so a fault at the end of an image still being read
    // fails a --no-verify write as well, and its digest still reaches the report.
    pelko_status taken = await_prepared_image(image, &whole, &report->detail);
    // A verify has written nothing, so its failure is returned without the words about a partial
    // image.
    if (taken != PELKO_OK) return upload ? partial_image(taken, report) : taken;
    if (fed) {
        add_field(report, "", "Image SHA-256", whole.sha256);
        // Replaces the digest that run_board_command copied before the image had been read to its
        // end.
        record.image_sha256 = whole.sha256;
    }
    verification_method method = choose_verification(board, verify, options.readback);
    // The write counts as a success here, but record.verified is not set.
    if (method == verification_method::none) return PELKO_OK;
    const char* unfinished = upload ? "image written but not verified" : "verification incomplete";
    auto gate = [&](std::string* detail) { return check_interruption(unfinished, detail); };
    // Only the mapped ranges are judged where the write wrote only them, and where a verify has a map.
    const bool mapped = upload ? plan.sparse : image.map_origin != image_map_origin::none;
    // Total for the digest's progress and the "Bytes compared" row. With a map it is the sum of
    // the mapped ranges: two extents of 4096 bytes in a far larger image give 8192. After a delta
    // it still includes the blocks that were not sent.
    const uint64_t checked = mapped ? mapped_bytes(image.map) : image.size;
    auto verified = [&](uint64_t done) { progress("verify", done, checked); };
    // After a delta only the blocks sent are left to prove: the others matched their block digests.
    prepared_image judged = whole;
    // Narrows the copy alone; whole keeps the full map, so a fall back to the read-back compares
    // all mapped ranges and not just the blocks sent. Map and range digests must be replaced
    // together, since they describe the same ranges.
    if (upload && plan.delta) judged.map = plan.sent, judged.ranges_sha256 = plan.sent_sha256;
    pelko_status status = PELKO_ERROR_STALL;
    if (mapped && method == verification_method::board_digest) {
        status = verify_named_ranges(link, judged, board.features, gate, verified, &report->detail);
        // A stall is taken as the board not knowing this request, not as a failed verification.
        // The detail is cleared so that its text does not stay in the report, and the changed
        // method leads into the read-back below. Other errors are kept as the result.
        if (status == PELKO_ERROR_STALL) {
            report->detail.clear();
            add_field(report, "note", "Note", "the board cannot hash named ranges: the image is read back");
            method = verification_method::readback;
        }
    } else if (method == verification_method::board_digest) {
        status = verify_by_board_digest(link, whole, gate, verified, &report->detail);
    }
    // A separate test and not an else branch, because method may have been changed just above.
    if (method == verification_method::readback) {
        // The read-back counts against the whole image size even when just the mapped ranges are
        // compared, unlike the digest's progress.
        auto read = [&](uint64_t done) { progress("verify", done, image.size); };
        status = verify_prepared_image(link, whole, gate, read, &report->detail, mapped);
    }
    // Set before the status is judged, so a failed verification also names the method that was
    // really used, after a fall back too.
    record.verified_by = verification_method_name(method);
    add_field(report, "", "Verified by", record.verified_by);
    if (status != PELKO_OK) return status;
    record.verified = true;
    add_field(
        report, "", "Verified",
        upload && plan.delta ? "the board's SHA-256 of the blocks sent and the digests of the others matched"
        : mapped && method == verification_method::board_digest
            ? "the board's SHA-256 of the mapped ranges, read where they lie, matched"
        : mapped                                      ? "every byte of the mapped ranges matched"
        : method == verification_method::board_digest ? "the board's SHA-256 of its stored image matched"
                                                      : "every byte matched");
    add_number(report, "bytes_compared", "Bytes compared", checked);
    return PELKO_OK;
}

// The most a whole-image read may bring: the board's flash size where it reports one, else the
// largest length the protocol can ask for. A board that streams past it is cut off.
uint64_t whole_image_limit(board_link* link) {
    flash_size size;
    std::string ignored;
    // A failed query does not fail the read; it merely leaves the protocol's limit in place, and
    // its message is dropped.
    if (query_flash_size(link, &size, &ignored) != PELKO_OK) return PELKO_READ_LENGTH_MAX;
    // A reported size of 0 is treated like an unknown one, since as a limit it would allow no
    // data.
    return size.known && size.bytes > 0 ? std::min(size.bytes, PELKO_READ_LENGTH_MAX) : PELKO_READ_LENGTH_MAX;
}

pelko_status report_read(board_link* link, const cli_options& options, const std::string& file,
                         const command_progress& progress, board_report* report) {
    // A requested length is its own limit, so the flash size is asked for only when the whole
    // image is wanted.
    uint64_t limit = options.length > 0 ? options.length : whole_image_limit(link);
    // "-": the image goes to standard output (pelkodfu then prints its report on standard error).
    bool to_stdout = file == "-";
    const std::string shown = to_stdout ? "standard output" : file;
    // Set before the first byte is written, so that the image is not altered as text on platforms
    // that tell the two apart.
    if (to_stdout) platform_binary_stream(STDOUT_FILENO);
    int fd = to_stdout ? STDOUT_FILENO : platform_open_write(file, false);
    if (fd < 0) return file_error(&report->detail, "creating", file);
    // A local write failure ends the read at once (the board's next download replaces this one).
    auto store = [&](const uint8_t* bytes, size_t length) {
        if (check_interruption("output incomplete", &report->detail) != PELKO_OK)
            return PELKO_ERROR_INTERRUPTED;
        return write_whole(fd, bytes, length) == PELKO_OK ? PELKO_OK
                                                          : file_error(&report->detail, "writing", shown);
    };
    download_outcome outcome;
    auto start = std::chrono::steady_clock::now();
    // options.length of 0 asks for the whole image and is also passed as the progress total, so
    // the receiver must take 0 as an unknown total; limit caps the transfer separately.
    pelko_status status = download_image(
        link, options.length, store, [&](uint64_t done) { progress("read", done, options.length); }, &outcome,
        &report->detail, limit);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // close comes before the status test so that the file is closed after a failed download as
    // well. Its own failure, which can be a delayed write error, is reported just when nothing
    // failed earlier, to keep the first reason. Standard output is left open.
    if (!to_stdout && close(fd) != 0 && status == PELKO_OK)
        status = file_error(&report->detail, "writing", file);
    if (status != PELKO_OK) return status;
    add_number(report, "bytes_read", "Bytes read", outcome.bytes);
    report->record.rate = seconds > 0 ? double(outcome.bytes) / seconds : 0;
    add_field(report, "", "Read rate", format_rate(outcome.bytes, seconds));
    add_field(report, "output", "Output", shown);
    add_field(report, "ended_by", "Ended by",
              outcome.end == download_end::requested_length ? "requested length"
              : outcome.end == download_end::short_packet   ? "end of image (short packet)"
                                                            : "end of image (the board went quiet)");
    // The rows above are already in the report, so a short read still shows what arrived. Asking
    // for 1000 bytes and getting 600 fails with "ends after 600 of 1000 bytes", and those 600 have
    // been written to the output.
    if (options.length > 0 && outcome.bytes < options.length) {
        report->detail = "the board's image ends after " + std::to_string(outcome.bytes) + " of " +
                         std::to_string(options.length) + " bytes";
        return PELKO_ERROR_SHORT_IMAGE;
    }
    // The board sends nothing both for an empty image and for one it could not open.
    if (outcome.bytes == 0) {
        report->detail = "the board sent no data: its image is empty or could not be opened";
        return PELKO_ERROR_SHORT_IMAGE;
    }
    return PELKO_OK;
}

} // namespace

// The order of the tests is the precedence: no_bmap wins over a named block map, which wins over
// sparse_holes; with none of them the choice is automatic.
map_choice image_map_choice(const cli_options& options) {
    if (options.no_bmap) return {};
    if (!options.bmap_path.empty())
        return {.request = map_request::bmap_file, .bmap_path = options.bmap_path};
    return {.request = options.sparse_holes ? map_request::holes : map_request::automatic};
}

// image must not be null for write and verify, which dereference it; the other commands ignore it,
// and file matters to read alone. Commands that do not work on one open board end in
// PELKO_ERROR_USAGE.
pelko_status run_command_on_link(const cli_options& options, board_link* link, const std::string& file,
                                 const prepared_image* image, const command_progress& progress,
                                 board_report* report) {
    switch (options.command) {
    case cli_command::info:
        return report_info(link, report);
    case cli_command::led:
        return report_led(link, options, report);
    case cli_command::write:
        return report_image(link, options, true, *image, progress, report);
    case cli_command::read:
        return report_read(link, options, file, progress, report);
    case cli_command::verify:
        return report_image(link, options, false, *image, progress, report);
    case cli_command::reboot:
        return report_power(link, ORLIX_REBOOT, "reboot", report);
    case cli_command::shutdown:
        return report_power(link, ORLIX_SHUTDOWN, "shutdown", report);
    default:
        return PELKO_ERROR_USAGE;
    }
}

// Takes the same arguments that run_board_command gives its opener, and passes the listed record
// along with its path.
pelko_status open_listed_board(const board_record& board, const link_timeouts& timeouts, board_link* link,
                               std::string* detail) {
    return open_board(board.path, timeouts, link, detail, &board);
}

// Returns the status of opening the board, not of the command, so the caller can tell a board that
// was not reached from a command that failed on it. The command's own result is in report->status,
// which equals the returned value when opening failed.
pelko_status run_board_command(const cli_options& options, const board_record& board, const std::string& file,
                               const prepared_image* image, const command_progress& progress,
                               board_report* report, const board_opener& open, const board_facts* facts) {
    *report = {.board = board, .status = PELKO_OK, .detail = {}, .fields = {}, .seconds = 0, .record = {}};
    // Must follow the reset above, which would wipe the facts again.
    if (facts) report->facts = *facts;
    operation_record& record = report->record;
    record.started = std::chrono::system_clock::now();
    // Filled before the board is opened, so a board that cannot be opened still leaves a whole record.
    record.operation = command_word(options.command);
    record.path = board.path;
    record.serial = board.serial;
    record.product_id = board.product_id;
    // Copies what is known of the image now; the digest of one still being read is filled in later
    // by report_image.
    if (image) {
        record.image_name = image->name;
        record.image_size = image->size;
        record.image_sha256 = image->sha256;
    }
    // The steady clock measures the duration, so setting the system time during a long write
    // cannot distort it; the record's start and end are wall-clock times.
    auto start = std::chrono::steady_clock::now();
    board_link link;
    pelko_status opened = open(board, options.timeouts, &link, &report->detail);
    pelko_status status =
        opened == PELKO_OK ? run_command_on_link(options, &link, file, image, progress, report) : opened;
    // Also runs after a failed open, so close_board has to accept a link that was not opened.
    close_board(&link);
    report->status = status;
    report->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    record.ended = std::chrono::system_clock::now();
    record.seconds = report->seconds;
    record.result = status;
    // The record's detail is blank on success, whatever text the report's own detail holds.
    record.detail = status == PELKO_OK ? "" : report->detail;
    // Covers facts handed in by the caller: report_image records just those it reads itself.
    if (report->facts) record_board_facts(*report->facts, &record);
    return opened;
}
