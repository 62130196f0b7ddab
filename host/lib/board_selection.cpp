#include "board_selection.h"

#include <algorithm>
#include <cctype>

namespace {

std::string describe_board(const board_record& board) {
    return board.path + " (serial " + (board.access == PELKO_OK ? board.serial : "unreadable") + ")";
}

} // namespace

std::string describe_boards(const std::vector<board_record>& boards) {
    std::string text;
    for (const board_record& board : boards)
        if (!board.other_device) text += (text.empty() ? "" : ", ") + describe_board(board);
    return text;
}

pelko_status select_boards(const std::vector<board_record>& boards, const board_choice& choice,
                           std::vector<size_t>* chosen, std::string* detail) {
    chosen->clear();
    pelko_status unreadable = PELKO_OK;
    for (size_t i = 0; i < boards.size(); ++i) {
        const board_record& board = boards[i];
        if (board.other_device) continue;
        if (!choice.path.empty() && board.path != choice.path) continue;
        if (!choice.serial.empty() && board.access != PELKO_OK) {
            unreadable = board.access;
            continue;
        }
        if (!choice.serial.empty() && board.serial != choice.serial) continue;
        chosen->push_back(i);
    }
    if (chosen->empty()) {
        std::string attached = describe_boards(boards);
        *detail = attached.empty() ? "no board attached" : "attached: " + attached;
        return unreadable != PELKO_OK ? unreadable : PELKO_ERROR_NO_BOARD;
    }
    if (chosen->size() > 1 && !choice.all) {
        std::vector<board_record> matching;
        for (size_t i : *chosen)
            matching.push_back(boards[i]);
        *detail = "attached: " + describe_boards(matching);
        return PELKO_ERROR_SEVERAL_BOARDS;
    }
    return PELKO_OK;
}

std::vector<std::string> output_files(const std::vector<board_record>& boards,
                                      const std::vector<size_t>& chosen, const std::string& file, bool all) {
    // The serial came from the device, so only letters, digits, '-' and '_' of it reach a file name:
    // a serial such as "../x" cannot point the output elsewhere.
    std::vector<std::string> serials;
    for (size_t i : chosen) {
        std::string serial = boards[i].serial;
        for (char& c : serial)
            if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
        // A serial of escaped bytes can be four times as long as the device sent it: past
        // OUTPUT_SERIAL_MAX the path names the file instead, keeping the name within a file name's
        // limit.
        serials.push_back(serial.size() <= OUTPUT_SERIAL_MAX ? serial : "");
    }
    std::vector<std::string> files;
    for (size_t i = 0; i < chosen.size(); ++i) {
        const std::string& path = boards[chosen[i]].path;
        size_t sharing = size_t(std::count(serials.begin(), serials.end(), serials[i]));
        files.push_back(!all                 ? file
                        : serials[i].empty() ? file + "." + path
                        : sharing > 1        ? file + "." + serials[i] + "." + path
                                             : file + "." + serials[i]);
    }
    return files;
}
