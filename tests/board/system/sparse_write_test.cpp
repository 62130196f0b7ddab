// pelkodfu write with maps, on the board's storage filled with a pattern beforehand: after a sparse
// write every mapped range holds the image and every other byte still holds the pattern. The images
// are a real ext4 file system image with the block map bmaptool made for it, the same compressed with
// xz beside that map, and as an Android sparse image made by img2simg (tests/board/make-map-fixtures
// puts them in /root/maps/), also with its zero fills turned into "don't care" chunks, whose ranges
// keep the pattern; --no-bmap writes every byte.
#include <sys/stat.h>

#include "board_support.h"
#include "prepared_image.h"

namespace {

constexpr char MAPS[] = "/root/maps/";
constexpr char LOG_PATH[] = "/root/sparse.log";

class SparseWrite : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        struct stat st;
        if (stat((std::string(MAPS) + "fs.img").c_str(), &st) != 0)
            GTEST_SKIP()
                << "no map fixtures on this board (the build machine lacks mkfs.ext4, bmaptool or img2simg)";
    }
};

// The board's storage as it must be: the pattern, with the image's bytes over the map's extents.
std::vector<uint8_t> expected_storage(const std::vector<uint8_t>& pattern, const std::vector<uint8_t>& image,
                                      const image_map& map) {
    std::vector<uint8_t> storage = pattern;
    for (const image_extent& e : map.extents)
        std::copy_n(image.begin() + std::ptrdiff_t(e.offset), e.length,
                    storage.begin() + std::ptrdiff_t(e.offset));
    return storage;
}

void write_text(const std::string& path, const std::string& text) {
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

// img2simg gives the zero blocks of an image as fill chunks of 0, which are data (the flash must read
// zeros there); an image builder that knows which blocks it left unused says "don't care" instead.
// This rewrites the fill chunks of 0 of an Android sparse image so.
std::vector<uint8_t> zero_fills_as_dont_care(const std::vector<uint8_t>& simg) {
    const size_t file_header = simg[8] | simg[9] << 8, chunk_header = simg[10] | simg[11] << 8;
    std::vector<uint8_t> out(simg.begin(), simg.begin() + std::ptrdiff_t(file_header));
    for (size_t at = file_header; at < simg.size();) {
        const uint32_t type = simg[at] | simg[at + 1] << 8, total = le32(simg, at + 8);
        if (type == 0xCAC2 && le32(simg, at + chunk_header) == 0) {
            std::vector<uint8_t> chunk(simg.begin() + std::ptrdiff_t(at),
                                       simg.begin() + std::ptrdiff_t(at + chunk_header));
            chunk[0] = 0xC3;
            chunk[8] = uint8_t(chunk_header), chunk[9] = chunk[10] = chunk[11] = 0;
            out.insert(out.end(), chunk.begin(), chunk.end());
        } else {
            out.insert(out.end(), simg.begin() + std::ptrdiff_t(at),
                       simg.begin() + std::ptrdiff_t(at + total));
        }
        at += total;
    }
    return out;
}

} // namespace

TEST_F(SparseWrite, OnlyTheMappedRangesChange) {
    start_board();
    const std::vector<uint8_t> image = read_file(std::string(MAPS) + "fs.img");
    const std::vector<uint8_t> pattern = random_bytes(image.size(), 77);
    // The map as the host reads it from the block map file; the Android sparse image maps the same
    // file system, but by its own chunks.
    struct {
        const char* file;
        const char* options; // --manifest: a manifest naming the file
        map_request request;
        bool sparse;
        const char* input_format; // the record's
    } cases[] = {
        {"fs.img", "", map_request::automatic, true, "bmap"},
        {"fs.img.xz", "", map_request::automatic, true, "bmap"},
        {"fs.simg", "", map_request::automatic, true, "android_sparse"},
        {"dont-care.simg", "", map_request::automatic, true, "android_sparse"},
        {"fs.img", " --no-bmap", map_request::none, false, "raw"},
        {"fs.img.xz", " --manifest", map_request::automatic, true, "bmap"},
    };
    shell(std::string("rm -f ") + LOG_PATH);
    write_file(std::string(MAPS) + "dont-care.simg",
               zero_fills_as_dont_care(read_file(std::string(MAPS) + "fs.simg")));
    for (const auto& c : cases) {
        const std::string path = std::string(MAPS) + c.file;
        prepared_image prepared{};
        std::string detail;
        ASSERT_EQ(PELKO_OK, prepare_image(path, "", &prepared, &detail, {.request = c.request})) << detail;
        image_map map = prepared.map;
        release_prepared_image(&prepared);
        if (!c.sparse) map = {image.size(), {{0, image.size()}}};
        // img2simg's image maps every byte (its zeros are fill chunks); the others leave most out.
        const bool most_left_out = c.sparse && std::string(c.file) != "fs.simg";
        ASSERT_LT(mapped_bytes(map), most_left_out ? image.size() / 2 : image.size() + 1) << c.file;
        write_file(FIRMWARE_PATH, pattern);
        const bool manifest = std::string(c.options) == " --manifest";
        const std::string manifest_path = std::string(MAPS) + "manifest.json";
        if (manifest)
            write_text(manifest_path, "{\"schema\":1,\"images\":[{\"product\":\"0x2712\",\"image\":\"" +
                                          std::string(c.file) + "\"}]}");
        const std::string command = std::string("pelkodfu --log ") + LOG_PATH + " write " +
                                    (manifest ? "--manifest " + manifest_path : path + c.options);
        ASSERT_EQ(0, shell(command)) << command;
        EXPECT_EQ("", describe_difference(expected_storage(pattern, image, map), read_file(FIRMWARE_PATH)))
            << command;
        std::vector<uint8_t> log = read_file(LOG_PATH);
        std::string last(log.begin(), log.end());
        last = last.substr(last.rfind('\n', last.size() - 2) + 1);
        const std::string fields = std::string("\"sparse\":") + (c.sparse ? "true" : "false") +
                                   ",\"mapped_bytes\":" + std::to_string(mapped_bytes(map));
        EXPECT_NE(std::string::npos, last.find(fields)) << command << ": " << last;
        EXPECT_NE(std::string::npos, last.find("\"verified\":true,\"verified_by\":\"board_digest\"")) << last;
        EXPECT_NE(std::string::npos, last.find(std::string("\"input_format\":\"") + c.input_format + "\""))
            << command << ": " << last;
    }
}

// A compressed image that turns out cut short once its first ranges went: the write ends as a bad
// image (15) that says how many bytes reached the board and that it holds a partial image; the
// board is not asked for its digest.
TEST_F(SparseWrite, ACompressedImageCutShortIsFoundMidStream) {
    start_board();
    const std::vector<uint8_t> xz = read_file(std::string(MAPS) + "fs.img.xz");
    const std::string cut = "/root/cut.img.xz";
    write_file(cut, std::vector<uint8_t>(xz.begin(), xz.begin() + std::ptrdiff_t(xz.size() / 2)));
    ASSERT_EQ(0, shell("cp " + std::string(MAPS) + "fs.img.bmap /root/cut.img.bmap"));
    write_file(FIRMWARE_PATH, random_bytes(read_file(std::string(MAPS) + "fs.img").size(), 78));
    // --no-delta: the delta write hashes every block of the image before it sends, so it would meet
    // the cut before the first byte went.
    const std::string output = shell_output("pelkodfu --json write --no-delta " + cut + "; echo \"exit $?\"");
    EXPECT_NE(std::string::npos, output.find("exit 15")) << output;
    EXPECT_NE(std::string::npos,
              output.find("bytes of it reached the board, which now holds a partial image"))
        << output;
    EXPECT_EQ(std::string::npos, output.find("\"bytes_written\":0,")) << output;
    EXPECT_NE(std::string::npos, output.find("\"verified\":false,\"verified_by\":null")) << output;
}

// verify of the image and map that write wrote: the board hashes the mapped ranges the host names, read
// where they must lie. A byte changed on the board outside them is not judged (exit 0); one inside
// fails the verify (exit 11), the message naming the block and its range; --no-bmap judges every byte.
TEST_F(SparseWrite, VerifyJudgesTheRangesTheMapNames) {
    start_board();
    const std::string path = std::string(MAPS) + "fs.img";
    prepared_image prepared{};
    std::string detail;
    ASSERT_EQ(PELKO_OK, prepare_image(path, "", &prepared, &detail, {.request = map_request::automatic}))
        << detail;
    const image_map map = prepared.map;
    release_prepared_image(&prepared);
    ASSERT_GE(map.extents.size(), 2u);
    ASSERT_LT(map.extents[0].offset + map.extents[0].length, map.extents[1].offset) << "a gap between them";
    write_file(FIRMWARE_PATH, random_bytes(map.image_size, 78));
    ASSERT_EQ(0, shell("pelkodfu write " + path));
    EXPECT_EQ(0, shell("pelkodfu verify " + path));
    EXPECT_EQ(0, shell("pelkodfu verify " + path + " --bmap " + path + ".bmap"));
    EXPECT_EQ(11, shell("pelkodfu verify --no-bmap " + path)) << "the unmapped bytes hold the pattern";

    auto change_byte = [](uint64_t at) {
        std::vector<uint8_t> storage = read_file(FIRMWARE_PATH);
        storage[at] ^= 0xFF;
        write_file(FIRMWARE_PATH, storage);
    };
    change_byte(map.extents[0].offset + map.extents[0].length); // the first byte of the gap
    EXPECT_EQ(0, shell("pelkodfu verify " + path));
    const image_extent inside = map.extents[1];
    change_byte(inside.offset + inside.length / 2);
    const std::string said = shell_output("pelkodfu verify " + path + " 2>&1; echo exit $?");
    EXPECT_NE(std::string::npos, said.find("exit 11")) << said;
    const std::string range = "of the mapped range " + std::to_string(inside.offset) + " to " +
                              std::to_string(inside.offset + inside.length - 1);
    EXPECT_NE(std::string::npos, said.find(range)) << said;
}
