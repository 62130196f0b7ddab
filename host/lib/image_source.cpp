/*
 * Turns a file or standard input into a plain stream of image bytes, whatever compression it came
 * in. open_image_source reads the first few bytes, picks a format from them and moves them, with
 * the descriptor, into the matching decoder, so nothing has to be rewound and a pipe works as well
 * as a file. read_image_source then calls that decoder until the caller's buffer is full. The
 * compressed formats share one read loop, which refills the input and calls the library through
 * step and restart. A read that succeeds with 0 bytes means the end at every level. The source,
 * not the decoder, closes the descriptor.
 */
#include "image_source.h"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform.h"

namespace {

constexpr size_t INPUT_BUFFER_SIZE = 256 * 1024;
// Enough of the file to tell every format by its magic bytes.
constexpr size_t MAGIC_LENGTH = 8;

struct format_magic {
    image_format format;
    const char* name;
    std::string_view magic;
};
// bzip2's "BZh" is followed by the block size digit, and a zstd file may start with a skippable
// frame (magic 0x184D2A50 to 0x184D2A5F, as parallel compressors write): both checked apart.
constexpr format_magic format_magics[] = {
    {image_format::gzip, "gzip", std::string_view("\x1f\x8b\x08", 3)},
    {image_format::xz, "xz",
     std::string_view("\xfd"
                      "7zXZ\0",
                      6)},
    {image_format::zstd, "zstd", std::string_view("\x28\xb5\x2f\xfd", 4)},
    {image_format::bzip2, "bzip2", std::string_view("BZh", 3)},
};

// The file's bytes not yet handed to a decoder. The first ones were read to tell the format.
struct file_input {
    // Borrowed: destroying a file_input leaves the descriptor open, and close_image_source closes
    // it.
    int fd;
    std::string name;
    std::vector<uint8_t> bytes;
    size_t start, end; // unread bytes are [start, end)
    // Set by a read that returned 0, not by a short one, since a pipe may give less than was asked
    // long before its end.
    bool at_end;       // the file has nothing more
};

// Call it straight after the failed read, while errno still holds that read's error.
pelko_status read_error(const file_input& input, std::string* detail) {
    *detail = "reading " + input.name + ": " + strerror(errno);
    return PELKO_ERROR_FILE;
}

// Reads more of the file once every byte read so far was used.
pelko_status refill(file_input* input, std::string* detail) {
    // New bytes overwrite the buffer from its start, so unread ones must be used up first. After a
    // successful call an empty range therefore means the end of the file.
    if (input->start < input->end || input->at_end) return PELKO_OK;
    ssize_t got;
    do
        got = read(input->fd, input->bytes.data(), input->bytes.size());
    while (got < 0 && errno == EINTR);
    if (got < 0) return read_error(*input, detail);
    input->start = 0;
    input->end = size_t(got);
    input->at_end = got == 0;
    return PELKO_OK;
}

class raw_decoder : public image_decoder {
  public:
    explicit raw_decoder(file_input input) : input_(std::move(input)) {}
    pelko_status read(uint8_t* buffer, size_t length, size_t* got, std::string* detail) override {
        *got = 0;
        // The magic bytes belong to a raw image too, so they are handed out first. Later reads go
        // straight into the caller's buffer, without a copy through input_.bytes.
        if (input_.start < input_.end) { // the bytes read to tell the format
            *got = std::min(length, input_.end - input_.start);
            memcpy(buffer, input_.bytes.data() + input_.start, *got);
            input_.start += *got;
            return PELKO_OK;
        }
        if (input_.at_end) return PELKO_OK;
        ssize_t result;
        // The `::` picks the system call; a plain `read` would name this method. `length` must be
        // above 0, or the 0 that comes back would be taken for the end of the file.
        do
            result = ::read(input_.fd, buffer, length);
        while (result < 0 && errno == EINTR);
        if (result < 0) return read_error(input_, detail);
        input_.at_end = result == 0;
        *got = size_t(result);
        return PELKO_OK;
    }

  private:
    file_input input_;
};

// One step of a decompression library: consumes some input, makes some output.
struct step_outcome {
    size_t used;     // input bytes consumed
    size_t made;     // output bytes made
    bool stream_end; // a whole compressed stream (member, frame) ended here
    // Null unless the library refused the data or could not start.
    const char* error;
};

// What every compressed format shares: feeding the library, concatenated streams, and telling a
// truncated file (the input ends inside a stream) from a corrupt one (the library refuses it).
class compressed_decoder : public image_decoder {
  public:
    compressed_decoder(file_input input, const char* format) : input_(std::move(input)), format_(format) {}

    pelko_status read(uint8_t* buffer, size_t length, size_t* got, std::string* detail) override {
        *got = 0;
        // A step may use input and make no output, for example while it takes in a header.
        // Returning then would give 0 bytes, which the caller reads as the image's end, so the
        // loop goes on until there is output, an error or the real end.
        while (*got == 0 && !finished_) {
            pelko_status status = refill(&input_, detail);
            if (status != PELKO_OK) return status;
            size_t available = input_.end - input_.start;
            // The restart waits until more input is there: a stream that ends with the file needs
            // none. Any bytes after a stream's end are taken for another stream, so trailing bytes
            // that are not one are reported as corrupt.
            if (available > 0 && stream_ended_) { // another stream follows the one that ended
                const char* error = restart();
                if (error) return corrupt(error, detail);
                stream_ended_ = false;
            }
            // The image ends here and not when the last stream does, because just a read of 0
            // bytes shows that no further stream follows.
            if (available == 0 && input_.at_end && stream_ended_) {
                finished_ = true;
                break;
            }
            // The step also runs with no input left when a stream is still open: the library may
            // hold output that did not fit into the last buffer, and liblzma has to be told that
            // the input is over.
            step_outcome outcome =
                step(input_.bytes.data() + input_.start, available, buffer, length, input_.at_end);
            if (outcome.error) return corrupt(outcome.error, detail);
            // Without this check, a library that neither takes the input nor makes output would
            // keep the loop turning forever. Having no input is left out, as that is the truncated
            // case below.
            if (outcome.used == 0 && outcome.made == 0 && !outcome.stream_end && available > 0)
                return corrupt("the library made no progress", detail);
            input_.start += outcome.used;
            *got = outcome.made;
            if (outcome.stream_end) stream_ended_ = true;
            // Output made in this step is returned first, and the fault waits for the next call.
            // For a file cut inside a stream, the last bytes may still give 500 bytes of output;
            // the next call then finds no input, makes nothing and reports the truncation.
            if (input_.at_end && input_.start == input_.end && !stream_ended_ && outcome.made == 0) {
                *detail =
                    input_.name + " ends in the middle of its " + format_ + " data: the file is truncated";
                return PELKO_ERROR_BAD_IMAGE;
            }
        }
        return PELKO_OK;
    }

  protected:
    virtual step_outcome step(const uint8_t* in, size_t in_length, uint8_t* out, size_t out_length,
                              bool input_end) = 0;
    // Gets ready for the next concatenated stream; an error text when the library cannot.
    virtual const char* restart() = 0;

  private:
    pelko_status corrupt(const char* error, std::string* detail) {
        *detail = input_.name + " holds corrupt " + format_ + " data (" + error + ")";
        return PELKO_ERROR_BAD_IMAGE;
    }

    file_input input_;
    const char* format_;
    bool stream_ended_ = false;
    bool finished_ = false;
};

// The libraries count in unsigned int; a step takes no more than that.
unsigned step_size(size_t length) {
    // On a 64-bit host a length of 5 GiB becomes 4294967295. The rest is not lost, since the
    // caller advances by the bytes used and offers what remains again.
    return unsigned(std::min<size_t>(length, UINT_MAX));
}

class gzip_decoder : public compressed_decoder {
  public:
    explicit gzip_decoder(file_input input) : compressed_decoder(std::move(input), "gzip") {
        // Null allocator fields make zlib use its own default allocation, so they must be cleared
        // before inflateInit2 reads them.
        memset(&stream_, 0, sizeof stream_);
        ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK; // gzip wrapper only
    }
    ~gzip_decoder() override {
        if (ready_) inflateEnd(&stream_);
    }

  protected:
    step_outcome step(const uint8_t* in, size_t in_length, uint8_t* out, size_t out_length, bool) override {
        // A constructor has no status to return, so a failed start is kept in ready_ and comes out
        // as an error at the first step.
        if (!ready_) return {0, 0, false, "zlib could not start"};
        // zlib's field is not const by default, but inflate does not write to its input.
        stream_.next_in = const_cast<uint8_t*>(in);
        stream_.avail_in = step_size(in_length);
        stream_.next_out = out;
        stream_.avail_out = step_size(out_length);
        int result = inflate(&stream_, Z_NO_FLUSH);
        // What was offered minus what is left: of 1000 bytes offered with 200 left over, 800 were
        // used. Both sides have to go through step_size, or a capped length would give a wrong
        // count.
        step_outcome outcome{step_size(in_length) - stream_.avail_in,
                             step_size(out_length) - stream_.avail_out, result == Z_STREAM_END, nullptr};
        // Z_BUF_ERROR only says that no progress was possible: the caller sees that from the counts.
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
            outcome.error = stream_.msg ? stream_.msg : zError(result);
        return outcome;
    }
    // Keeps the allocated state and the gzip setting, and starts afresh at the next member's
    // header.
    const char* restart() override { return inflateReset(&stream_) == Z_OK ? nullptr : "zlib reset failed"; }

  private:
    z_stream stream_;
    bool ready_;
};

const char* lzma_error_text(lzma_ret result) {
    switch (result) {
    case LZMA_MEM_ERROR:
        return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
        return "needs more memory than allowed";
    case LZMA_FORMAT_ERROR:
        return "not in the xz format";
    case LZMA_OPTIONS_ERROR:
        return "unsupported options";
    case LZMA_DATA_ERROR:
        return "data is corrupt";
    default:
        return "liblzma error";
    }
}

class xz_decoder : public compressed_decoder {
  public:
    // UINT64_MAX as the memory limit amounts to none, so a file made with a large dictionary is
    // not refused for its size.
    explicit xz_decoder(file_input input) : compressed_decoder(std::move(input), "xz") {
        // Concatenated streams and stream padding are part of the format; liblzma handles both.
        ready_ = lzma_stream_decoder(&stream_, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK;
    }
    // Needs no ready_ test: LZMA_STREAM_INIT leaves the stream in a state that lzma_end accepts
    // even when the decoder did not start.
    ~xz_decoder() override { lzma_end(&stream_); }

  protected:
    step_outcome step(const uint8_t* in, size_t in_length, uint8_t* out, size_t out_length,
                      bool input_end) override {
        if (!ready_) return {0, 0, false, "liblzma could not start"};
        stream_.next_in = in;
        stream_.avail_in = in_length;
        stream_.next_out = out;
        stream_.avail_out = out_length;
        // With LZMA_CONCATENATED, liblzma reports LZMA_STREAM_END only once it is given
        // LZMA_FINISH, as until then another stream could follow. Without it, a complete file
        // would look truncated.
        lzma_ret result = lzma_code(&stream_, input_end ? LZMA_FINISH : LZMA_RUN);
        step_outcome outcome{in_length - stream_.avail_in, out_length - stream_.avail_out,
                             result == LZMA_STREAM_END, nullptr};
        if (result != LZMA_OK && result != LZMA_STREAM_END && result != LZMA_BUF_ERROR)
            outcome.error = lzma_error_text(result);
        return outcome;
    }
    // Never needed: with LZMA_CONCATENATED the stream ends only with the input.
    const char* restart() override { return "data after the end of the xz streams"; }

  private:
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool ready_;
};

class zstd_decoder : public compressed_decoder {
  public:
    explicit zstd_decoder(file_input input)
        : compressed_decoder(std::move(input), "zstd"), stream_(ZSTD_createDStream()) {}
    // ZSTD_freeDStream accepts null, which is what a failed ZSTD_createDStream leaves here.
    ~zstd_decoder() override { ZSTD_freeDStream(stream_); }

  protected:
    step_outcome step(const uint8_t* in, size_t in_length, uint8_t* out, size_t out_length, bool) override {
        if (!stream_) return {0, 0, false, "libzstd could not start"};
        // These counts are size_t, so no capping by step_size is needed.
        ZSTD_inBuffer input{in, in_length, 0};
        ZSTD_outBuffer output{out, out_length, 0};
        // A skippable frame ends with result 0 and no output; the read loop then goes on to the
        // frame after it.
        size_t result = ZSTD_decompressStream(stream_, &output, &input);
        if (ZSTD_isError(result)) return {0, 0, false, ZSTD_getErrorName(result)};
        // 0: a frame ended and everything it held was flushed; the next frame starts on its own.
        return {input.pos, output.pos, result == 0, nullptr};
    }
    const char* restart() override { return nullptr; }

  private:
    ZSTD_DStream* stream_;
};

const char* bzip2_error_text(int result) {
    switch (result) {
    case BZ_DATA_ERROR:
        return "data integrity error";
    case BZ_DATA_ERROR_MAGIC:
        return "bad magic bytes";
    case BZ_MEM_ERROR:
        return "out of memory";
    default:
        return "libbz2 error";
    }
}

class bzip2_decoder : public compressed_decoder {
  public:
    explicit bzip2_decoder(file_input input) : compressed_decoder(std::move(input), "bzip2") {
        ready_ = start();
    }
    ~bzip2_decoder() override {
        if (ready_) BZ2_bzDecompressEnd(&stream_);
    }

  protected:
    step_outcome step(const uint8_t* in, size_t in_length, uint8_t* out, size_t out_length, bool) override {
        if (!ready_) return {0, 0, false, "libbz2 could not start"};
        stream_.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in));
        stream_.avail_in = step_size(in_length);
        stream_.next_out = reinterpret_cast<char*>(out);
        stream_.avail_out = step_size(out_length);
        int result = BZ2_bzDecompress(&stream_);
        step_outcome outcome{step_size(in_length) - stream_.avail_in,
                             step_size(out_length) - stream_.avail_out, result == BZ_STREAM_END, nullptr};
        if (result != BZ_OK && result != BZ_STREAM_END) outcome.error = bzip2_error_text(result);
        return outcome;
    }
    // Parallel compressors write one bzip2 stream after another.
    const char* restart() override {
        // libbz2 has no reset call, so the old state is freed and a new one set up. ready_ has to
        // follow the outcome, or the destructor would end a stream that did not start.
        BZ2_bzDecompressEnd(&stream_);
        ready_ = start();
        return ready_ ? nullptr : "libbz2 could not start";
    }

  private:
    bool start() {
        // Clears what an earlier stream left and sets the allocator fields to null, which selects
        // libbz2's default allocation.
        memset(&stream_, 0, sizeof stream_);
        return BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
    }

    bz_stream stream_;
    bool ready_;
};

} // namespace

const char* image_format_name(image_format format) {
    for (const format_magic& entry : format_magics)
        if (entry.format == format) return entry.name;
    // raw has no magic bytes and so no entry in the table.
    return "raw";
}

image_format detect_image_format(const uint8_t* head, size_t length) {
    std::string_view bytes(reinterpret_cast<const char*>(head), length);
    // The magic number is stored low byte first: 0x184D2A50 is 50 2a 4d 18 in the file. The mask
    // lets the low four bits of the first byte vary, so 5a 2a 4d 18 matches as well.
    if (length >= 4 && (head[0] & 0xf0) == 0x50 && bytes.substr(1, 3) == "\x2a\x4d\x18")
        return image_format::zstd;
    for (const format_magic& entry : format_magics) {
        if (!bytes.starts_with(entry.magic)) continue;
        // "BZh9" is bzip2, while "BZhx", or "BZh" with nothing after it, falls through to raw.
        if (entry.format == image_format::bzip2 && (length < 4 || head[3] < '1' || head[3] > '9')) continue;
        return entry.format;
    }
    return image_format::raw;
}

pelko_status open_image_source(const std::string& path, image_source* source, std::string* detail) {
    bool standard_input = path == "-";
    source->name = standard_input ? "standard input" : path;
    if (standard_input) platform_binary_stream(STDIN_FILENO);
    source->fd = standard_input ? STDIN_FILENO : platform_open_read(path);
    // Set before the first return, so that a failed open leaves no decoder of an earlier image
    // behind.
    source->regular_file = false;
    source->format = image_format::raw;
    source->decoder.reset();
    if (source->fd < 0) {
        *detail = "opening " + path + ": " + strerror(errno);
        return PELKO_ERROR_FILE;
    }
    // Nothing is ever asked interactively: an image typed in is surely a mistake.
    if (standard_input && platform_is_terminal(STDIN_FILENO)) {
        *detail = "standard input is a terminal: pipe or redirect the image into it";
        return PELKO_ERROR_USAGE;
    }
    struct stat info;
    // Opening a directory for reading can succeed, and the failure would otherwise come later from
    // read with a less clear message.
    if (fstat(source->fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        *detail = source->name + " is not a file";
        close_image_source(source);
        return PELKO_ERROR_FILE;
    }
    source->regular_file = S_ISREG(info.st_mode);

    // The first bytes tell the format; a pipe may hand them over in pieces.
    file_input input{source->fd, source->name, std::vector<uint8_t>(INPUT_BUFFER_SIZE), 0, 0, false};
    // Asks just for what is missing: if a pipe gives 3 bytes, the next read asks for 5. A file of
    // 2 bytes leaves the loop through at_end, and detection gets those 2.
    while (input.end < MAGIC_LENGTH && !input.at_end) {
        ssize_t got = read(input.fd, input.bytes.data() + input.end, MAGIC_LENGTH - input.end);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // The message is made before the close, which could change errno.
            pelko_status status = read_error(input, detail);
            close_image_source(source);
            return status;
        }
        input.end += size_t(got);
        input.at_end = got == 0;
    }
    source->format = detect_image_format(input.bytes.data(), input.end);
    // The decoder takes over the buffer with the bytes read so far, so `input` must not be used
    // after this switch.
    switch (source->format) {
    case image_format::raw:
        source->decoder = std::make_unique<raw_decoder>(std::move(input));
        break;
    case image_format::gzip:
        source->decoder = std::make_unique<gzip_decoder>(std::move(input));
        break;
    case image_format::xz:
        source->decoder = std::make_unique<xz_decoder>(std::move(input));
        break;
    case image_format::zstd:
        source->decoder = std::make_unique<zstd_decoder>(std::move(input));
        break;
    case image_format::bzip2:
        source->decoder = std::make_unique<bzip2_decoder>(std::move(input));
        break;
    }
    return PELKO_OK;
}

pelko_status read_image_source(image_source* source, uint8_t* buffer, size_t length, size_t* got,
                               std::string* detail) {
    *got = 0;
    // One decoder read may give less than was asked. For a raw image and a length of 4096, the
    // first gives the 8 bytes read at opening and the next is asked for 4088. On an error, *got
    // still counts the bytes already placed.
    while (*got < length) {
        size_t part = 0;
        pelko_status status = source->decoder->read(buffer + *got, length - *got, &part, detail);
        if (status != PELKO_OK) return status;
        if (part == 0) break;
        *got += part;
    }
    return PELKO_OK;
}

void close_image_source(image_source* source) {
    source->decoder.reset();
    // Standard input is descriptor 0 and stays open. The -1 set afterwards fails this test too, so
    // closing a source twice does nothing more.
    if (source->fd > STDIN_FILENO) close(source->fd);
    source->fd = -1;
}
