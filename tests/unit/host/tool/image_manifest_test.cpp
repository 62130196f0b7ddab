// Manifests as people write them: the good ones give each product its rule (paths relative to the
// manifest's folder), the bad ones are refused with a reason that names what is wrong; the rule a
// board gets depends on its product and flash size.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "image_manifest.h"
#include "temp_file.h"

// Feeds manifest text to parse_image_manifest and checks either the rules it yields or the status
// and detail it refuses with, then checks how a rule is chosen for a board and how the named
// images are prepared. All steps work on one image_manifest: parsing fills its rules,
// choose_manifest_rule reads them, and prepare_manifest_images fills its images, which
// release_manifest_images gives up at the end. Each test builds its own manifest, so the tests can
// run in any order.
TEST(ImageManifest, ParsesGoodManifestsAndNamesWhatIsWrongWithBadOnes) {
    struct {
        const char* text;
        std::string rules;  // product:min_flash:image:sha256 per rule, when good
        std::string reason; // part of the detail, when bad
    } cases[] = {
        {R"({"schema":1,"images":[{"product":"0x2712","image":"a.img"},{"product":10001,"image":"/abs/b.xz",
            "min_flash":1024,"sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"}]})",
         "2712:0:dir/a.img: "
         "2711:1024:/abs/b.xz:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 ",
         ""},
        {"{\"schema\":1,", "", "not valid JSON"},
        {"[]", "", "not a JSON object"},
        {R"({"images":[{"product":"0x2712","image":"a"}]})", "", "no \"schema\""},
        {R"({"schema":2,"images":[{"product":"0x2712","image":"a"}]})", "", "schema 2"},
        {R"({"schema":1,"images":[]})", "", "no \"images\""},
        {R"({"schema":1,"image":[]})", "", "unknown key \"image\""},
        {R"({"schema":1,"images":[{"product":"0x2712","image":"a","sha":"x"}]})", "",
         "images[0] has an unknown key"},
        {R"({"schema":1,"images":[{"image":"a"}]})", "", "images[0] needs \"product\""},
        {R"({"schema":1,"images":[{"product":"0x12345","image":"a"}]})", "", "needs \"product\""},
        {R"({"schema":1,"images":[{"product":"0x2712"}]})", "", "needs \"image\""},
        {R"({"schema":1,"images":[{"product":"0x2712","image":"a","min_flash":-1}]})", "", "min_flash"},
        {R"({"schema":1,"images":[{"product":"0x2712","image":"a","sha256":"abc"}]})", "", "sha256"},
        {R"({"schema":1,"images":[{"product":"0x2712","image":"a"},{"product":10002,"image":"b"}]})", "",
         "images[1] repeats product 0x2712"},
    };
    for (const auto& c : cases) {
        image_manifest manifest;
        // The caller sets the path before parsing, since the parser is handed only the folder
        // "dir" and each refusal has to begin with "manifest dir/m.json: ".
        manifest.path = "dir/m.json";
        std::string detail;
        pelko_status status = parse_image_manifest(c.text, "dir", &manifest, &detail);
        // An empty reason marks a row as good. A bad row must therefore carry some text, and a
        // search for an empty string would succeed in any detail anyway.
        if (c.reason.empty()) {
            ASSERT_EQ(status, PELKO_OK) << c.text << ": " << detail;
            std::string rules;
            for (const manifest_rule& rule : manifest.rules) {
                char product[8];
                // Hex output brings both ways of writing a product to one form: the JSON number
                // 10001 and a string "0x2711" would both print as 2711.
                snprintf(product, sizeof product, "%04x", rule.product);
                // A rule without a checksum leaves nothing after its last colon, so the first rule
                // becomes "2712:0:dir/a.img: ", where the final space only separates rules.
                rules += std::string(product) + ":" + std::to_string(rule.min_flash) + ":" + rule.image +
                         ":" + rule.sha256 + " ";
            }
            EXPECT_EQ(rules, c.rules) << c.text;
        } else {
            EXPECT_EQ(status, PELKO_ERROR_USAGE) << c.text;
            EXPECT_NE(detail.find("manifest dir/m.json: "), std::string::npos) << detail;
            EXPECT_NE(detail.find(c.reason), std::string::npos) << c.text << ": " << detail;
        }
    }
}

TEST(ImageManifest, ABoardGetsTheRuleForItsProductWithTheLargestFlashItHolds) {
    image_manifest manifest;
    std::string detail;
    // The rules are deliberately not sorted by min_flash (0, 1000, 500), so picking the first or
    // the last match would fail some row. The empty folder leaves image names as written, which
    // lets the table hold bare names.
    ASSERT_EQ(parse_image_manifest(R"({"schema":1,"images":[{"product":"0x2712","image":"small"},
        {"product":"0x2712","min_flash":1000,"image":"large"},{"product":"0x2712","min_flash":500,"image":"mid"},
        {"product":"0x2711","min_flash":500,"image":"only-large"}]})",
                                   "", &manifest, &detail),
              PELKO_OK)
        << detail;
    struct {
        uint16_t product;
        // The limit is inclusive: 500 gets "mid" from min_flash 500. Where the first member is
        // false, only a rule without min_flash can match, so 0x2712 falls back to "small" and
        // 0x2711, whose one rule asks for 500, gets none.
        flash_size flash;
        const char* image; // nullptr: none
    } cases[] = {
        {0x2712, {true, 100, "100"}, "small"},        {0x2712, {true, 500, "500"}, "mid"},
        {0x2712, {true, 5000, "5000"}, "large"},      {0x2712, {false, 0, "-1"}, "small"},
        {0x2711, {true, 5000, "5000"}, "only-large"}, {0x2711, {true, 100, "100"}, nullptr},
        {0x2711, {false, 0, "-2"}, nullptr},          {0x2710, {true, 5000, "5000"}, nullptr},
    };
    for (const auto& c : cases) {
        const manifest_rule* rule = choose_manifest_rule(manifest, c.product, c.flash);
        // A null rule is the normal answer when nothing fits, so both sides are turned into
        // "(none)" before they are compared.
        EXPECT_EQ(rule ? rule->image : "(none)", c.image ? c.image : "(none)")
            << c.product << " " << c.flash.raw;
    }
    EXPECT_TRUE(manifest_needs_flash_size(manifest));
}

// An image the manifest names is prepared as a plain write of it would be: with the block map beside
// it, so the boards that get it are written sparsely; one without a map is written whole.
TEST(ImageManifest, ImagesComeWithTheBlockMapsBesideThem) {
    temp_dir dir;
    std::vector<uint8_t> mapped(10000); // the bytes whose checksums the map has
    // The cast keeps the low eight bits: byte 36 is 255 and byte 37 is 262 - 256 = 6. The
    // checksums in small.bmap belong to exactly this pattern and length, so neither can change
    // without a new map.
    for (size_t i = 0; i < mapped.size(); ++i)
        mapped[i] = uint8_t(i * 7 + 3);
    std::ifstream map_file(PELKO_TEST_DATA_DIR "/bmap/small.bmap");
    // The map is found by name alone: the image's full file name with .bmap added. The manifest
    // never mentions it.
    ASSERT_TRUE(
        write_file(dir.path + "/mapped.img.bmap", std::string((std::istreambuf_iterator<char>(map_file)),
                                                              std::istreambuf_iterator<char>())));
    ASSERT_TRUE(write_file(dir.path + "/mapped.img", mapped));
    // The same bytes under a second name, so the missing map is the only difference between the
    // two images.
    ASSERT_TRUE(write_file(dir.path + "/whole.img", mapped));
    image_manifest manifest;
    std::string detail;
    ASSERT_EQ(parse_image_manifest(R"({"schema":1,"images":[{"product":"0x2712","image":"mapped.img"},
        {"product":"0x2711","image":"whole.img"}]})",
                                   dir.path, &manifest, &detail),
              PELKO_OK)
        << detail;
    ASSERT_EQ(prepare_manifest_images(&manifest, &detail), PELKO_OK) << detail;
    // Images are checked by position, in the order of the rules: 0 is mapped.img, 1 is whole.img.
    ASSERT_EQ(manifest.images.size(), 2u);
    EXPECT_EQ(manifest.images[0].map_origin, image_map_origin::bmap);
    EXPECT_EQ(manifest.images[0].map_name, dir.path + "/mapped.img.bmap");
    EXPECT_STREQ(input_format_name(manifest.images[0]), "bmap");
    EXPECT_EQ(manifest.images[1].map_origin, image_map_origin::none);
    release_manifest_images(&manifest);
}
