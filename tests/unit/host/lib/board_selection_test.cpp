// Which boards a command runs on: --serial, --path, --all against the boards attached.
#include <gtest/gtest.h>

#include "board_selection.h"

namespace {

// The first field is the digit the path starts with, so "3-1.2" gives 3; paths here need a single
// digit before the dash. A board that could not be opened gets an empty serial whatever the caller
// passed.
board_record board(const char* path, const char* serial, pelko_status access = PELKO_OK) {
    return {uint8_t(path[0] - '0'),           path,           0x2712, "high", access,
            access == PELKO_OK ? serial : "", "Pelko Pro DFU"};
}

} // namespace

// Empty strings in a choice mean no filter. Path and serial must both match when both are given,
// and the third member, all, lifts the limit of one board but still respects a filter. The result
// is a list of indexes into the boards.
TEST(BoardSelection, ChoosesByPathSerialOrAll) {
    const std::vector<board_record> two = {board("1-1", "AAAA1111"), board("3-1.2", "BBBB2222")};
    const std::vector<board_record> one = {board("1-1", "AAAA1111")};
    const std::vector<board_record> one_locked = {board("1-1", "", PELKO_ERROR_PERMISSION),
                                                  board("3-1.2", "BBBB2222")};
    struct {
        const char* name;
        // A reference, so rows share the vectors above. The rows written with {} bind to a
        // temporary empty vector, which lives as long as the table because aggregate
        // initialisation extends it.
        const std::vector<board_record>& boards;
        board_choice choice;
        pelko_status expected;
        std::vector<size_t> chosen;
    } cases[] = {
        {"the only board", one, {"", "", false}, PELKO_OK, {0}},
        {"none attached", {}, {"", "", false}, PELKO_ERROR_NO_BOARD, {}},
        {"none attached, all", {}, {"", "", true}, PELKO_ERROR_NO_BOARD, {}},
        {"two, no choice", two, {"", "", false}, PELKO_ERROR_SEVERAL_BOARDS, {}},
        {"two, all", two, {"", "", true}, PELKO_OK, {0, 1}},
        {"by serial", two, {"BBBB2222", "", false}, PELKO_OK, {1}},
        {"by path", two, {"", "1-1", false}, PELKO_OK, {0}},
        {"path and serial agree", two, {"BBBB2222", "3-1.2", false}, PELKO_OK, {1}},
        {"path and serial disagree", two, {"AAAA1111", "3-1.2", false}, PELKO_ERROR_NO_BOARD, {}},
        {"unknown serial", two, {"CCCC", "", false}, PELKO_ERROR_NO_BOARD, {}},
        {"serial is not a prefix match", two, {"AAAA", "", false}, PELKO_ERROR_NO_BOARD, {}},
        {"unknown path", two, {"", "1-2", false}, PELKO_ERROR_NO_BOARD, {}},
        {"all with a filter", two, {"", "3-1.2", true}, PELKO_OK, {1}},
        // A board whose serial cannot be read may be the one asked for: say why it was not found.
        {"serial behind a locked board", one_locked, {"AAAA1111", "", false}, PELKO_ERROR_PERMISSION, {}},
        {"serial found beside a locked board", one_locked, {"BBBB2222", "", false}, PELKO_OK, {1}},
        {"locked board by path", one_locked, {"", "1-1", false}, PELKO_OK, {0}},
    };
    for (auto& c : cases) {
        // Starts with a stale entry to show that success replaces the list: the only board must
        // give {0}, not {99, 0}.
        std::vector<size_t> chosen = {99};
        std::string detail;
        pelko_status status = select_boards(c.boards, c.choice, &chosen, &detail);
        EXPECT_EQ(status, c.expected) << c.name;
        if (status == PELKO_OK) {
            EXPECT_EQ(chosen, c.chosen) << c.name;
        } else {
            // After a failure only the message is checked; what `chosen` then holds is left open.
            EXPECT_FALSE(detail.empty()) << c.name;
        }
    }
}

TEST(BoardSelection, SeveralBoardsErrorListsThem) {
    std::vector<board_record> boards = {board("1-1", "AAAA1111"), board("1-2", "", PELKO_ERROR_PERMISSION)};
    std::vector<size_t> chosen;
    std::string detail;
    ASSERT_EQ(select_boards(boards, {"", "", false}, &chosen, &detail), PELKO_ERROR_SEVERAL_BOARDS);
    // The message is compared whole, so order and wording count. A board without a readable serial
    // is still listed, as its path can be used to choose it.
    EXPECT_EQ(detail, "attached: 1-1 (serial AAAA1111), 1-2 (serial unreadable)");
}

TEST(BoardSelection, ReadAllGivesEveryBoardItsOwnFile) {
    // Boards 0 and 2 share a serial, and boards 4 and 5 have serials that become the same name
    // once "." and "/" are replaced by "_": "../x" turns into "___x". Lengths 64 and 65 sit on
    // either side of the longest serial that is used in a name.
    std::vector<board_record> boards = {board("1-1", "AAAA1111"),
                                        board("1-2", "BBBB2222"),
                                        board("2-1", "AAAA1111"),
                                        board("2-2", "", PELKO_ERROR_BUSY),
                                        board("3-1", "../x"),
                                        board("3-2", "___x"),
                                        board("4-1", std::string(64, 'S').c_str()),
                                        board("4-2", std::string(65, 'S').c_str())};
    // A serial of 126 bytes that the device text escapes: 504 characters, far past a file name's 255.
    std::string escaped;
    for (int i = 0; i < 126; ++i)
        escaped += "\\x01";
    boards.push_back(board("4-3", escaped.c_str()));
    struct {
        const char* name;
        // Only the chosen boards are compared with each other. With {0, 1} the name stays
        // "out.AAAA1111" although board 2 has that serial too; with {0, 1, 2} both of them get
        // their path added.
        std::vector<size_t> chosen;
        // Without all, the name the user gave is used as it is.
        bool all;
        std::vector<std::string> expected;
    } cases[] = {
        {"one board", {1}, false, {"out"}},
        {"by serial", {0, 1}, true, {"out.AAAA1111", "out.BBBB2222"}},
        {"a shared serial adds the path",
         {0, 1, 2},
         true,
         {"out.AAAA1111.1-1", "out.BBBB2222", "out.AAAA1111.2-1"}},
        {"an unreadable serial gives the path", {1, 3}, true, {"out.BBBB2222", "out.2-2"}},
        {"a serial cannot leave the directory", {4}, true, {"out.___x"}},
        {"serials alike once made safe", {4, 5}, true, {"out.___x.3-1", "out.___x.3-2"}},
        {"a long serial is kept whole", {6}, true, {"out." + std::string(64, 'S')}},
        {"a longer serial gives the path", {7, 8}, true, {"out.4-2", "out.4-3"}},
    };
    for (auto& c : cases)
        EXPECT_EQ(output_files(boards, c.chosen, "out", c.all), c.expected) << c.name;
}
