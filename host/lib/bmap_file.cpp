/*
 * Reads a block map, the XML file that lists which blocks of a disk image hold data, and checks
 * image bytes against the checksums in it. Expat callbacks first gather the elements into a
 * bmap_reader; the parse functions then turn these into a bmap_file, in an order where later steps
 * use the version, block count and checksum type set by earlier ones. The result can be turned
 * into an image_map, or given to a bmap_range_check that is fed the image's bytes in rising order
 * and closed with finish.
 */
#include "bmap_file.h"

#include <expat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "sha256.h"

namespace {

constexpr size_t BMAP_FILE_MAX = 64 << 20; // far past the map of any disk

digest_algorithm checksum_algorithm(bmap_checksum type) {
    return type == bmap_checksum::sha1 ? digest_algorithm::sha1 : digest_algorithm::sha256;
}

// A type that is neither SHA-1 nor SHA-256 gives 0, a length that no non-empty checksum can match.
size_t checksum_hex_length(bmap_checksum type) {
    return type == bmap_checksum::sha1 ? 40 : type == bmap_checksum::sha256 ? 64 : 0;
}

// Text of nothing but white space becomes empty; the early return is needed because first would
// otherwise be npos in the arithmetic below.
std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The limit of 19 digits keeps stoull from throwing: the largest such number, 9999999999999999999,
// still fits 64 bits. Signs, spaces and empty text are refused, and *value is then left alone.
bool parse_number(const std::string& text, uint64_t* value) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = std::stoull(text);
    return true;
}

// Returns an empty string for a wrong length or a non-hex character, which callers take as
// malformed. Lowering the case lets the result be compared directly with finish_hex.
std::string lowercase_hex(const std::string& text, size_t length) {
    if (text.size() != length || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return "";
    std::string hex = text;
    for (char& c : hex)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return hex;
}

// What the expat callbacks gather.
struct bmap_reader {
    XML_Parser parser;
    std::vector<std::string> open; // the elements the parser is in
    std::string text;              // character data of the innermost element
    bool root_seen = false;
    std::string version;
    std::vector<std::pair<std::string, std::string>> fields; // leaf elements under the root: name, text
    std::vector<std::pair<std::string, std::string>> ranges; // range text, checksum attribute
    std::string range_checksum;
    size_t checksum_start = 0, checksum_end = 0; // the file checksum's element content in the text
    std::string fault;
};

bool is_file_checksum(const char* name) {
    return strcmp(name, "BmapFileChecksum") == 0 || strcmp(name, "BmapFileSHA1") == 0;
}

void XMLCALL start_element(void* data, const XML_Char* name, const XML_Char** attributes) {
    bmap_reader* reader = static_cast<bmap_reader*>(data);
    // An empty stack means that this element is the root, as it is pushed only at the end of this
    // function.
    if (reader->open.empty()) {
        if (strcmp(name, "bmap") != 0 && reader->fault.empty())
            reader->fault = "the root element is not <bmap>";
        reader->root_seen = true;
    }
    // Expat passes names and values alternately in one array ended by a null pointer, hence the
    // step of 2.
    for (size_t i = 0; attributes[i]; i += 2) {
        if (reader->open.empty() && strcmp(attributes[i], "version") == 0)
            reader->version = attributes[i + 1];
        if (strcmp(name, "Range") == 0 &&
            (strcmp(attributes[i], "chksum") == 0 || strcmp(attributes[i], "sha1") == 0))
            reader->range_checksum = attributes[i + 1];
    }
    // The content starts right after the opening tag: an 18-byte <BmapFileChecksum> at byte 500
    // puts checksum_start at 518, and 64 digits then end at 582.
    if (is_file_checksum(name))
        reader->checksum_start =
            XML_GetCurrentByteIndex(reader->parser) + XML_GetCurrentByteCount(reader->parser);
    reader->open.push_back(name);
    // Cleared at each start and end tag, so an element's text never includes that of a child or a
    // sibling.
    reader->text.clear();
}

// open still includes the closing element here, so a Range inside BlockMap inside the root is at
// depth 3 and a child of the root at depth 2.
void XMLCALL end_element(void* data, const XML_Char* name) {
    bmap_reader* reader = static_cast<bmap_reader*>(data);
    const std::string text = trimmed(reader->text);
    if (strcmp(name, "Range") == 0 && reader->open.size() == 3 && reader->open[1] == "BlockMap") {
        reader->ranges.push_back({text, reader->range_checksum});
        // Cleared so that a following Range without a checksum does not inherit this one.
        reader->range_checksum.clear();
    } else if (reader->open.size() == 2) {
        // BlockMap is itself a child of the root and is recorded here too, which is how parse_bmap
        // can tell that it was present.
        reader->fields.push_back({name, text});
    }
    if (is_file_checksum(name)) reader->checksum_end = XML_GetCurrentByteIndex(reader->parser);
    reader->open.pop_back();
    reader->text.clear();
}

void XMLCALL character_data(void* data, const XML_Char* text, int length) {
    // Expat may deliver one run of text in several calls and without a terminating zero, so the
    // pieces are appended by length.
    static_cast<bmap_reader*>(data)->text.append(text, length);
}

// The value of the field `name`; empty when the file has none.
std::string field(const bmap_reader& reader, const char* name) {
    for (const auto& [field_name, text] : reader.fields)
        if (field_name == name) return text;
    return "";
}

bool has_field(const bmap_reader& reader, const char* name) {
    for (const auto& entry : reader.fields)
        if (entry.first == name) return true;
    return false;
}

pelko_status bad(std::string* detail, const std::string& reason) {
    *detail = "block map: " + reason;
    return PELKO_ERROR_BAD_IMAGE;
}

std::string digest_hex(bmap_checksum type, const uint8_t* bytes, size_t length) {
    sha256_digest digest(checksum_algorithm(type));
    digest.update(bytes, length);
    return digest.finish_hex();
}

// A missing field reads as empty text, which parse_number refuses, so all four numbers are
// required.
pelko_status parse_numbers(const bmap_reader& reader, bmap_file* bmap, std::string* detail) {
    const struct {
        const char* name;
        uint64_t* value;
    } numbers[] = {{"ImageSize", &bmap->image_size},
                   {"BlockSize", &bmap->block_size},
                   {"BlocksCount", &bmap->blocks_count},
                   {"MappedBlocksCount", &bmap->mapped_blocks}};
    for (const auto& number : numbers)
        if (!parse_number(field(reader, number.name), number.value))
            return bad(detail, std::string(number.name) + " is missing or not a number");
    if (bmap->block_size == 0) return bad(detail, "BlockSize is 0");
    // Rounds up without adding to image_size, which might overflow: 10000 bytes in blocks of 4096
    // give 2 whole blocks and a remainder, so BlocksCount must be 3.
    if (bmap->blocks_count !=
        bmap->image_size / bmap->block_size + (bmap->image_size % bmap->block_size != 0))
        return bad(detail, "BlocksCount " + std::to_string(bmap->blocks_count) +
                               " does not cover ImageSize " + std::to_string(bmap->image_size) +
                               " in blocks of " + std::to_string(bmap->block_size));
    return PELKO_OK;
}

// Needs bmap->major, since a missing type is accepted for version 1 alone. It must run before the
// ranges and the file checksum, whose digit counts depend on the type.
pelko_status parse_checksum_type(const bmap_reader& reader, bmap_file* bmap, std::string* detail) {
    const std::string type = field(reader, "ChecksumType");
    if (type == "sha256") {
        bmap->checksum_type = bmap_checksum::sha256;
    } else if (type == "sha1" || (type.empty() && bmap->major == 1)) {
        bmap->checksum_type = bmap_checksum::sha1; // 1.x before ChecksumType: SHA-1 throughout
    } else {
        return bad(detail, "checksum type \"" + type + "\" is not supported");
    }
    return PELKO_OK;
}

// Accepts "first-last" or a single block number, both ends included. The ranges must rise without
// overlapping, which is what lets bmap_range_check go through them in one pass.
pelko_status parse_ranges(const bmap_reader& reader, bmap_file* bmap, std::string* detail) {
    uint64_t mapped = 0;
    for (const auto& [text, checksum_text] : reader.ranges) {
        bmap_range range = {};
        const size_t dash = text.find('-');
        // Without a dash, substr(0, npos) is the whole text, so "7" gives first and last block 7.
        // Texts such as "5-" or "1-2-3" fail in the second number.
        if (!parse_number(trimmed(text.substr(0, dash)), &range.first_block) ||
            !parse_number(dash == std::string::npos ? trimmed(text) : trimmed(text.substr(dash + 1)),
                          &range.last_block) ||
            range.last_block < range.first_block)
            return bad(detail, "range \"" + text + "\" is not a block range");
        if (!bmap->ranges.empty() && range.first_block <= bmap->ranges.back().last_block)
            return bad(detail, "range \"" + text + "\" does not come after the one before");
        if (range.last_block >= bmap->blocks_count)
            return bad(detail, "range \"" + text + "\" lies past the image's " +
                                   std::to_string(bmap->blocks_count) + " blocks");
        // A range without a checksum is accepted; its bytes are then not hashed, though
        // bmap_range_check still wants them delivered.
        if (!checksum_text.empty()) {
            range.checksum = lowercase_hex(checksum_text, checksum_hex_length(bmap->checksum_type));
            if (range.checksum.empty()) return bad(detail, "range \"" + text + "\" has a malformed checksum");
        }
        // The range includes its last block, hence the 1: "0-4" and "7" make 5 + 1 = 6 mapped
        // blocks.
        mapped += range.last_block - range.first_block + 1;
        bmap->ranges.push_back(range);
    }
    if (mapped != bmap->mapped_blocks)
        return bad(detail, "the ranges hold " + std::to_string(mapped) + " blocks, MappedBlocksCount says " +
                               std::to_string(bmap->mapped_blocks));
    return PELKO_OK;
}

// The file's own checksum, taken over the file with the checksum's digits set to '0'. Versions before
// 1.3 have none.
pelko_status check_file_checksum(const std::string& text, const bmap_reader& reader, const bmap_file& bmap,
                                 std::string* detail) {
    const bool has = has_field(reader, "BmapFileChecksum") || has_field(reader, "BmapFileSHA1");
    if (!has)
        return bmap.major == 1 && bmap.minor < 3 ? PELKO_OK
                                                 : bad(detail, "the file's own checksum is missing");
    // BmapFileChecksum takes precedence over BmapFileSHA1 when both are there; in either case the
    // digit count must suit the checksum type.
    const std::string given = has_field(reader, "BmapFileChecksum") ? field(reader, "BmapFileChecksum")
                                                                    : field(reader, "BmapFileSHA1");
    const std::string expected = lowercase_hex(given, checksum_hex_length(bmap.checksum_type));
    // The span must not be empty, or nothing would be set to zero in the copy that is hashed.
    if (expected.empty() || reader.checksum_end <= reader.checksum_start)
        return bad(detail, "the file's own checksum is malformed");
    std::string zeroed = text;
    // Expat's byte positions index straight into the original text. White space around the digits
    // stays as it is, because it is part of what was hashed.
    for (size_t i = reader.checksum_start; i < reader.checksum_end; ++i)
        if (!isspace(static_cast<unsigned char>(zeroed[i]))) zeroed[i] = '0';
    const std::string actual =
        digest_hex(bmap.checksum_type, reinterpret_cast<const uint8_t*>(zeroed.data()), zeroed.size());
    if (actual != expected) return bad(detail, "the file's own checksum does not match: the file is damaged");
    return PELKO_OK;
}

} // namespace

// On failure *detail holds the reason and *bmap may be partly filled, so it is to be used only
// after PELKO_OK.
pelko_status parse_bmap(const std::string& text, bmap_file* bmap, std::string* detail) {
    *bmap = {};
    bmap_reader reader;
    reader.parser = XML_ParserCreate(nullptr);
    if (!reader.parser) return bad(detail, "out of memory");
    XML_SetUserData(reader.parser, &reader);
    XML_SetElementHandler(reader.parser, start_element, end_element);
    XML_SetCharacterDataHandler(reader.parser, character_data);
    // The final 1 marks this as the whole document. Expat takes the length as an int, so text must
    // not exceed INT_MAX bytes; the limit in read_bmap_file sees to that for files.
    const bool parsed =
        XML_Parse(reader.parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    // The error text and line are taken from the parser, so this has to come before
    // XML_ParserFree.
    const std::string xml_fault = parsed ? ""
                                         : std::string(XML_ErrorString(XML_GetErrorCode(reader.parser))) +
                                               " at line " +
                                               std::to_string(XML_GetCurrentLineNumber(reader.parser));
    XML_ParserFree(reader.parser);
    if (!parsed) return bad(detail, "not XML: " + xml_fault);
    if (!reader.fault.empty()) return bad(detail, reader.fault);

    unsigned major = 0, minor = 0;
    char rest = 0;
    // The %c catches trailing characters: "2.0" yields 2 conversions and passes, "2.0.1" yields 3
    // and "2" only 1.
    if (sscanf(reader.version.c_str(), "%u.%u%c", &major, &minor, &rest) != 2)
        return bad(detail, "version \"" + reader.version + "\" is not major.minor");
    if (major != 1 && major != 2)
        return bad(detail, "version " + reader.version + " is not supported (1.x, 2.x)");
    bmap->major = major;
    bmap->minor = minor;
    if (!has_field(reader, "BlockMap")) return bad(detail, "it has no BlockMap");
    pelko_status status = parse_numbers(reader, bmap, detail);
    if (status == PELKO_OK) status = parse_checksum_type(reader, bmap, detail);
    if (status == PELKO_OK) status = parse_ranges(reader, bmap, detail);
    if (status == PELKO_OK) status = check_file_checksum(text, reader, *bmap, detail);
    return status;
}

pelko_status read_bmap_file(const std::string& path, bmap_file* bmap, std::string* detail) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // An empty file sets the fail bit of text, not of file, so it goes on to parse_bmap and is
    // refused there as not being XML.
    if (file) text << file.rdbuf();
    if (!file || file.bad()) {
        *detail = path + ": " + strerror(errno);
        return PELKO_ERROR_FILE;
    }
    if (text.str().size() > BMAP_FILE_MAX) return bad(detail, path + " is larger than any block map");
    pelko_status status = parse_bmap(text.str(), bmap, detail);
    if (status != PELKO_OK) *detail = path + ": " + *detail;
    return status;
}

image_map bmap_image_map(const bmap_file& bmap) {
    image_map map;
    map.image_size = bmap.image_size;
    for (const bmap_range& range : bmap.ranges) {
        const uint64_t offset = range.first_block * bmap.block_size;
        // The image may end inside its last block: with 10000 bytes in blocks of 4096, range 0-2
        // ends at 10000 and not at 12288.
        const uint64_t end = std::min((range.last_block + 1) * bmap.block_size, bmap.image_size);
        append_extent(&map, offset, end - offset);
    }
    return map;
}

// For "disk.img.xz" the result is "disk.img.bmap", then "disk.img.xz.bmap"; a name without one of
// the suffixes gives a single path.
std::vector<std::string> bmap_paths_for(const std::string& image_path) {
    std::vector<std::string> paths = {image_path + ".bmap"};
    for (const char* suffix : {".gz", ".xz", ".zst", ".bz2"}) {
        const size_t length = strlen(suffix);
        // The size must exceed the suffix, so a file named just ".gz" is not cut down to an empty
        // name.
        if (image_path.size() > length && image_path.compare(image_path.size() - length, length, suffix) == 0)
            paths.insert(paths.begin(), image_path.substr(0, image_path.size() - length) + ".bmap");
    }
    return paths;
}

// Defined here so that the class declaration can do without the hash type.
struct bmap_range_check::digest {
    explicit digest(digest_algorithm algorithm) : sum(algorithm) {}
    sha256_digest sum;
};

bmap_range_check::bmap_range_check(const bmap_file& bmap)
    : bmap_(bmap), digest_(std::make_unique<digest>(checksum_algorithm(bmap.checksum_type))) {}

// Defaulted here and not in the class, because destroying the unique_ptr needs the complete digest
// type.
bmap_range_check::~bmap_range_check() = default;

// Takes a piece of the image at offset; pieces must come in rising order, but may leave out or
// include unmapped bytes. For range 1-2 in blocks of 4096, a piece of 10000 bytes at 0 skips 4096
// and hashes 5904. A piece of 5000 at 10000 then hashes the last 2288, closes the range at 12288
// and leaves 2712 bytes for the ranges after it.
pelko_status bmap_range_check::feed(uint64_t offset, const uint8_t* bytes, size_t length,
                                    std::string* detail) {
    while (length > 0 && range_ < bmap_.ranges.size()) {
        const bmap_range& range = bmap_.ranges[range_];
        const uint64_t start = range.first_block * bmap_.block_size;
        const uint64_t end = std::min((range.last_block + 1) * bmap_.block_size, bmap_.image_size);
        // The next byte the current range is waiting for; hashed_ also counts the bytes of ranges
        // that have no checksum.
        const uint64_t next = start + hashed_;
        // The piece lies wholly before that byte, so it holds unmapped data and is ignored.
        if (offset + length <= next) return PELKO_OK;
        // Mapped bytes were left out and cannot come later. A range is still open at this point,
        // so finish returns its error.
        if (offset > next) return finish(detail);
        const size_t skip = static_cast<size_t>(next - offset);
        const size_t take = static_cast<size_t>(std::min<uint64_t>(length - skip, end - next));
        if (!range.checksum.empty()) digest_->sum.update(bytes + skip, take);
        hashed_ += take;
        offset += skip + take;
        bytes += skip + take;
        length -= skip + take;
        // The piece ran out inside the range: length is now 0, the loop ends and the next call
        // goes on from hashed_.
        if (next + take < end) continue;
        const std::string sum = digest_->sum.finish_hex(); // and the next range's digest starts
        if (!range.checksum.empty() && sum != range.checksum) {
            *detail = "the image's blocks " + std::to_string(range.first_block) + "-" +
                      std::to_string(range.last_block) + " do not match their checksum in the block map";
            return PELKO_ERROR_BAD_IMAGE;
        }
        ++range_;
        hashed_ = 0;
    }
    return PELKO_OK;
}

// To be called after the last piece. Only here does a range that never received its final bytes
// come to light, since feed compares a checksum when its range is complete.
pelko_status bmap_range_check::finish(std::string* detail) {
    if (range_ == bmap_.ranges.size()) return PELKO_OK;
    const bmap_range& range = bmap_.ranges[range_];
    *detail = "the image's blocks " + std::to_string(range.first_block) + "-" +
              std::to_string(range.last_block) +
              " were not read whole: the image is shorter than its block map";
    return PELKO_ERROR_BAD_IMAGE;
}
