// --require as typed: good requirements fill the record, bad ones are usage errors; and what a board
// must be to meet them (a fact that cannot be read never passes a requirement on it).
#include <gtest/gtest.h>

#include "board_requirements.h"

// Numbers may be hexadecimal or decimal: 0x2712 and 10002 are the same product id. The bad values
// sit just outside the ranges: 0x10000 needs 17 bits, and a life time of 12 is one above the
// accepted 0x0b.
TEST(BoardRequirements, ParsesEachKeyOnceAndRefusesWhatDoesNotFit) {
    struct {
        std::vector<std::string> texts;
        const char* error; // part of the detail, nullptr when good
    } cases[] = {
        {{"product=0x2712", "min-flash=4096", "version=v1.4", "max-emmc-life=0x0b"}, nullptr},
        {{"product=10002"}, nullptr},
        {{"product"}, "KEY=VALUE"},
        {{"product="}, "KEY=VALUE"},
        {{"product=0x10000"}, "product id"},
        {{"product=0x2712", "product=0x2711"}, "given twice"},
        {{"min-flash=0"}, "number of bytes"},
        {{"min-flash=8G"}, "number of bytes"},
        {{"max-emmc-life=12"}, "from 1"},
        {{"max-emmc-life=0"}, "from 1"},
        {{"colour=red"}, "not colour"},
    };
    for (const auto& c : cases) {
        // One record takes all the texts of a case, since a key given twice can only be noticed
        // against what was stored before.
        board_requirements requirements;
        std::string detail;
        pelko_status status = PELKO_OK;
        // Nothing more is added after the first failure, so status and detail still describe that
        // failure when they are checked.
        for (const std::string& text : c.texts)
            if (status == PELKO_OK) status = add_board_requirement(text, &requirements, &detail);
        if (!c.error) {
            EXPECT_EQ(status, PELKO_OK) << c.texts[0] << ": " << detail;
        } else {
            EXPECT_EQ(status, PELKO_ERROR_USAGE) << c.texts[0];
            EXPECT_NE(detail.find(c.error), std::string::npos) << detail;
        }
    }
    board_requirements all;
    std::string detail;
    for (const char* text : {"product=0x2712", "min-flash=0x1000", "version=v1.4", "max-emmc-life=3"})
        ASSERT_EQ(add_board_requirement(text, &all, &detail), PELKO_OK);
    EXPECT_EQ(all.product, 0x2712);
    EXPECT_EQ(all.min_flash, 4096u);
    EXPECT_EQ(all.version, "v1.4");
    EXPECT_EQ(all.max_emmc_life, 3u);
}

// Every case starts from a board that meets everything and changes one fact, so the reason
// returned can only come from that fact.
TEST(BoardRequirements, ABoardMeetsThemOnlyWhenWhatItSaysShowsIt) {
    board_requirements all;
    std::string detail;
    for (const char* text : {"product=0x2712", "min-flash=4096", "version=v1.4", "max-emmc-life=3"})
        ASSERT_EQ(add_board_requirement(text, &all, &detail), PELKO_OK);
    board_facts good;
    good.product_id = 0x2712;
    // Flash is exactly the required minimum, which therefore passes; the case with 4095 bytes is
    // the first value to fail.
    good.flash = {true, 4096, "4096"};
    good.version = "v1.4";
    // The higher life time estimate equals max-emmc-life, so the limit itself is still allowed and
    // 4 is the first value refused.
    good.health = {"0x030x020x01", true, 3, 2, 1};
    struct {
        const char* name;
        void (*change)(board_facts*);
        // Refusing an urgent pre-EOL state is a separate switch, not a requirement in the record.
        // The same state 3 is refused with it on and passes with it off, while the warning state 2
        // passes even with it on.
        bool refuse_urgent;
        const char* unmet; // part of the reason, "" when met
    } cases[] = {
        {"every requirement met", [](board_facts*) {}, true, ""},
        {"another product", [](board_facts* f) { f->product_id = 0x2711; }, true, "product is 0x2711"},
        {"less flash", [](board_facts* f) { f->flash.bytes = 4095; }, true, "4095 bytes"},
        {"unknown flash",
         [](board_facts* f) {
             f->flash = {false, 0, "-2"};
         },
         true, "no flash size (\"-2\")"},
        {"another version", [](board_facts* f) { f->version = "v1.4.1"; }, true, "\"v1.4.1\""},
        {"life time A above", [](board_facts* f) { f->health.life_time_a = 4; }, true, "estimate A is 0x04"},
        {"life time B above", [](board_facts* f) { f->health.life_time_b = 11; }, true, "estimate B is 0x0b"},
        {"health unreadable", [](board_facts* f) { f->health.decoded = false; }, true, "cannot be read"},
        {"pre-EOL urgent", [](board_facts* f) { f->health.pre_eol = 3; }, true, "pre-EOL state is urgent"},
        {"pre-EOL urgent allowed", [](board_facts* f) { f->health.pre_eol = 3; }, false, ""},
        {"pre-EOL warning", [](board_facts* f) { f->health.pre_eol = 2; }, true, ""},
    };
    for (const auto& c : cases) {
        board_facts facts = good;
        c.change(&facts);
        std::string unmet = unmet_requirement(all, facts, c.refuse_urgent);
        // The empty text needs an exact comparison: find("") succeeds on every string and would
        // let an unexpected reason through.
        if (!*c.unmet)
            EXPECT_EQ(unmet, "") << c.name;
        else
            EXPECT_NE(unmet.find(c.unmet), std::string::npos) << c.name << ": " << unmet;
    }
    // Without max-emmc-life a health that cannot be read lets the board pass; so does no requirement.
    board_facts unread = good;
    // Even with refuse_urgent on, unreadable health is not taken as urgent. The switch alone still
    // makes the health worth reading, as the last check shows.
    unread.health.decoded = false;
    EXPECT_EQ(unmet_requirement({}, unread, true), "");
    EXPECT_FALSE(needs_emmc_health({}, false));
    EXPECT_TRUE(needs_emmc_health({}, true));
}
