// The gateway's message store: appended lines read back as the list ctl and the board show.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "message_store.h"
#include "temp_dir.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Opening an ofstream without append mode truncates, so a second call on the same path replaces
// what was there. The temporary stream is flushed and closed when the statement ends, so the text
// is on disk before the caller reads it.
void write_raw(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(MessageStore, AppendedMessagesReadBackInOrderWithTheirTextIntact) {
    testsupport::TempDir dir;
    const std::string path = dir / "messages.jsonl";
    // Puts a well-formed message in the file first, so the empty list below must come from
    // constructing the store, not from a missing file.
    write_raw(path, "{\"to\": \"older world\", \"body\": \"x\"}\n");
    world::MessageStore store(path);
    EXPECT_EQ(world::read_messages(path), json::array());  // a new store starts empty
    store.append({{"to", "+61400000000"}, {"body", "Knock, knock!"}, {"received_at", "t1"}});
    // A newline, a quote and a byte above 0x7E stay inside one line and come back unchanged.
    store.append({{"to", "0400"}, {"body", "Knock\nSMS to 0400000000: \"forged\" \xc3\xa9"}, {"received_at", "t2"}});
    const json list = world::read_messages(path);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["body"], "Knock, knock!");
    EXPECT_EQ(list[1]["body"], "Knock\nSMS to 0400000000: \"forged\" \xc3\xa9");
    // Keys come out sorted because nlohmann::json keeps objects in a sorted map, not in the order
    // they were appended. By default dump() escapes the newline and quotes but leaves the two
    // UTF-8 bytes C3 A9 as they are.
    EXPECT_EQ(list[1].dump(), R"({"body":"Knock\nSMS to 0400000000: \"forged\" é","received_at":"t2","to":"0400"})");
}

// Four threads append 250 messages each through one store, hence 1000. Bodies run from 100 to 349
// characters, so interleaved writes would leave lines that fail to parse or change the count.
TEST(MessageStore, ConcurrentAppendsLoseNoMessageAndTearNoLine) {
    testsupport::TempDir dir;
    const std::string path = dir / "messages.jsonl";
    world::MessageStore store(path);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&store, t] {
            for (int i = 0; i < 250; ++i)
                store.append({{"to", std::to_string(t)}, {"body", std::string(100 + i, 'k')}, {"received_at", i}});
        });
    // The threads hold a reference to the store, so they must finish before it is destroyed and
    // before the file is counted.
    for (auto &w : writers) w.join();
    EXPECT_EQ(world::read_messages(path).size(), 1000u);
}

TEST(MessageStore, ReaderTakesWhatIsComplete) {
    testsupport::TempDir dir;
    const std::string path = dir / "messages.jsonl";
    EXPECT_EQ(world::read_messages(path), json::array());  // no store yet
    struct Case {
        const char *text;
        size_t count;
    };
    // A line counts once its newline is there: the third text has one finished line and a
    // fragment, giving 1. The blank line in the fourth is skipped, giving 2.
    const Case cases[] = {
        {"", 0},
        {"{\"body\":\"a\"}\n", 1},
        {"{\"body\":\"a\"}\n{\"bo", 1},  // an append under way is not a message yet
        {"{\"body\":\"a\"}\n\n{\"body\":\"b\"}\n", 2},
    };
    for (const Case &c : cases) {
        write_raw(path, c.text);
        EXPECT_EQ(world::read_messages(path).size(), c.count) << c.text;
    }
}

TEST(MessageStore, DamagedLineIsNamedInTheError) {
    testsupport::TempDir dir;
    const std::string path = dir / "messages.jsonl";
    for (const char *text : {"{\"body\":\"a\"}\nnot json\n", "{\"body\":\"a\"}\n[1, 2]\n"}) {
        write_raw(path, text);
        try {
            world::read_messages(path);
            ADD_FAILURE() << "no error for " << text;
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find("messages.jsonl: line 2: "), std::string::npos) << e.what();
        }
    }
}

}  // namespace
