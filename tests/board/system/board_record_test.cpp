// One board's record, kept every way the tool keeps it: write --json, write --log, write --journal,
// station --log and station --journal carry the same description of the board and the same outcome,
// field by field. The journal is a socket of the test's own where journald would listen; without
// it, --journal is refused before any board is touched.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>

#include "board_support.h"

namespace {

constexpr char JOURNAL_SOCKET[] = "/run/systemd/journal/socket";

using fields = std::map<std::string, std::string>; // name: value as text (a string unquoted, null "")

// A flat JSON object's fields: strings unescaped only as far as this comparison needs (\" and \\).
fields json_fields(const std::string& json) {
    fields result;
    size_t at = json.find('{');
    while (at != std::string::npos && at < json.size()) {
        size_t name_start = json.find('"', at);
        if (name_start == std::string::npos) break;
        size_t name_end = json.find('"', name_start + 1);
        std::string name = json.substr(name_start + 1, name_end - name_start - 1);
        size_t value = name_end + 2; // past ":
        std::string text;
        if (json[value] == '"') {
            size_t i = value + 1;
            for (; i < json.size() && json[i] != '"'; ++i)
                text += json[i] == '\\' ? json[++i] : json[i];
            at = i + 1;
        } else {
            size_t end = json.find_first_of(",}", value);
            text = json.substr(value, end - value);
            if (text == "null") text.clear();
            at = end;
        }
        result[name] = text;
        if (json[at] == '}') break;
    }
    return result;
}

// A journal entry of the native protocol, "NAME=value" lines, as record fields: PELKO_ dropped,
// names in lower case.
fields journal_fields(const std::string& entry) {
    fields result;
    size_t start = 0;
    for (size_t end; (end = entry.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = entry.substr(start, end - start);
        if (!line.starts_with("PELKO_")) continue;
        size_t equals = line.find('=');
        std::string name = line.substr(6, equals - 6);
        for (char& c : name)
            c = char(tolower(static_cast<unsigned char>(c)));
        result[name] = line.substr(equals + 1);
    }
    return result;
}

std::string text_of(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

class BoardRecord : public BoardTest {
  protected:
    void TearDown() override {
        if (journal_ >= 0) close(journal_);
        unlink(JOURNAL_SOCKET);
        shell("rm -f /root/*.log /root/record.json");
        BoardTest::TearDown();
    }
    // Listens where journald would.
    void listen_as_journal() {
        ASSERT_EQ(0, shell("mkdir -p /run/systemd/journal"));
        journal_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        ASSERT_GE(journal_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", JOURNAL_SOCKET);
        ASSERT_EQ(0, bind(journal_, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    }
    // The entries the journal socket holds, oldest first.
    std::vector<std::string> journal_entries() {
        std::vector<std::string> entries;
        std::vector<char> buffer(65536);
        for (ssize_t got; (got = recv(journal_, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0;)
            entries.emplace_back(buffer.data(), size_t(got));
        return entries;
    }

    int journal_ = -1;
};

TEST_F(BoardRecord, EveryWayOfKeepingItDescribesTheBoardAlike) {
    start_board();
    write_file("/root/image", random_bytes(1048576 + 300, 30));
    listen_as_journal();
    ASSERT_EQ(0,
              shell("pelkodfu --json write /root/image --log /root/write.log --journal > /root/record.json"));
    ASSERT_EQ(0,
              shell("pelkodfu station /root/image --count 1 --log /root/station.log --journal > /dev/null"));
    std::vector<std::string> journal = journal_entries();
    ASSERT_EQ(2u, journal.size());

    const std::map<std::string, fields> records = {
        {"write --json", json_fields(text_of(read_file("/root/record.json")))},
        {"write --log", json_fields(text_of(read_file("/root/write.log")))},
        {"write --journal", journal_fields(journal[0])},
        {"station --log", json_fields(text_of(read_file("/root/station.log")))},
        {"station --journal", journal_fields(journal[1])},
    };
    const fields& first = records.begin()->second;
    // The board's description, each part read from the board; then what became of the write.
    const std::vector<std::string> described = {"path",          "serial",           "product_id",
                                                "board_version", "flash_size_bytes", "emmc_life_a",
                                                "emmc_life_b",   "emmc_pre_eol",     "bridge_serial"};
    for (const std::string& name : described)
        EXPECT_NE(first.at(name), "") << name << " is null";
    EXPECT_EQ(first.count("board_notes") ? first.at("board_notes") : "", "");
    std::vector<std::string> compared = described;
    for (const char* name : {"operation", "image", "image_size_bytes", "image_sha256", "bytes_written",
                             "sparse", "verified", "verified_by", "result", "exit_code"})
        compared.push_back(name);
    for (const auto& [way, record] : records)
        for (const std::string& name : compared) {
            // The journal leaves null fields out.
            std::string value = record.count(name) ? record.at(name) : "";
            EXPECT_EQ(value, first.at(name)) << way << ", field " << name;
        }
    EXPECT_EQ(first.at("result"), "ok");
}

TEST_F(BoardRecord, JournalIsRefusedWhereNoneRuns) {
    start_board();
    write_file("/root/image", random_bytes(65536, 31));
    write_file(FIRMWARE_PATH, {});
    std::string output = shell_output("pelkodfu write /root/image --journal 2>&1; echo exit $?");
    EXPECT_NE(output.find("exit 13"), std::string::npos) << output;
    EXPECT_NE(output.find("--journal: no systemd journal runs here"), std::string::npos) << output;
    EXPECT_EQ(0u, read_file(FIRMWARE_PATH).size()) << "the board was written: " << output;
    output = shell_output("pelkodfu --json station /root/image --journal; echo exit $?");
    EXPECT_NE(output.find("\"result\":\"file_error\",\"exit_code\":13,"), std::string::npos) << output;
}

} // namespace
