// The link's calls as one table: the field lists both ends are held to, the bytes they
// make (what the image and the bridge have always sent each other), and the table of
// the porting guide against the header's.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "link_args.h"
#include "link_calls.h"

namespace {

using netlink::Blob;
using netlink::Op;
using Bytes = std::vector<uint8_t>;

// shape_is gets a row's field list as one space-separated string and the names as an array with a
// count. A difference in count, spelling or order has to come out false, and the empty string
// stands for zero fields.
TEST(LinkCalls, FieldListsMatchWholeNamesInOrder) {
    struct Case {
        const char *shape;
        std::vector<const char *> names;
        bool same;
    };
    const Case cases[] = {
        {"", {}, true},
        {"u16 u16 u16", {"u16", "u16", "u16"}, true},
        {"blob u16 blob sec", {"blob", "u16", "blob", "sec"}, true},
        {"u16 u16", {"u16", "u16", "u16"}, false},  // one field too many
        {"u16 u16 u16", {"u16", "u16"}, false},     // one too few
        {"u16", {"u8"}, false},                     // a prefix of the name is not the name
        {"u8", {"u16"}, false},
        {"u8 blob u16", {"u8", "u16", "blob"}, false},  // out of order
        {"", {"u8"}, false},
    };
    for (const Case &c : cases) {
        // data() of an empty vector may be null, so in the rows without names the count of 0 is
        // what tells shape_is there is nothing to read.
        EXPECT_EQ(netlink::shape_is(c.shape, c.names.data(), c.names.size()), c.same) << '"' << c.shape << '"';
    }
    // These two are checked while compiling, so a mismatch stops the build instead of failing a
    // run. Signed and unsigned 16-bit arguments both count as "u16": the table holds a field's
    // width, not its sign.
    static_assert(netlink::fields_are<int16_t, uint16_t, Blob, uint16_t>("u16 u16 blob u16"));
    static_assert(!netlink::fields_are<uint32_t>("u16"));
}

// Callers name only the call; the argument types are deduced. That is why they write uint8_t{1} or
// int16_t{2}: a bare 1 would arrive as an int, which is not the field's type.
template <Op op, class... T>
Bytes argsOf(const T &...v) {
    // The buffer starts at the largest payload the link allows and is cut to what was written, so
    // comparing two results also compares their lengths.
    Bytes out(netlink::kLinkPayloadMax);
    netlink::Writer w(out.data(), out.size());
    netlink::put_args<op>(w, v...);
    // This has to be an EXPECT: gtest's ASSERT macros return without a value, which does not
    // compile in a function that returns Bytes.
    EXPECT_TRUE(w.ok());
    out.resize(w.size());
    return out;
}

// A join's security with the key "key".
netlink::Security keyed() {
    // static keeps the key's bytes alive after the return, so a Blob that refers to them is still
    // valid in the caller.
    static const uint8_t key[] = {'k', 'e', 'y'};
    netlink::Security sec;
    sec.present = true;
    sec.type = 2;
    sec.key = Blob(key, sizeof key);
    sec.keyLen = 3;
    return sec;
}

// The bytes of a few calls, as the link has always carried them.
TEST(LinkCalls, ArgumentsKeepTheirBytes) {
    const netlink::Security sec = keyed();
    const uint8_t addr[] = {1, 2, 3, 4};
    struct Case {
        const char *what;
        Bytes got;
        Bytes want;
    };
    // Numbers go low byte first, after the call's own number. The join with a key reads: 9; length
    // 2, 0 and "BN"; name length 2, 0; 0xFF, 0xFF for the null address; 1 for security present;
    // type 2; key length 3, 0 and "key"; key length again as one byte, 3. An open join ends in a
    // single 0 where the security would be. A null blob is 0xFF, 0xFF, while the empty but
    // non-null one in the Send row is 0, 0.
    const Case cases[] = {
        {"start", argsOf<Op::Start>(), {1}},
        {"a get", argsOf<Op::DevGet>(uint8_t{1}, uint8_t{11}, uint8_t{36}), {3, 1, 11, 36}},
        {"a join with a key",
         argsOf<Op::WlanConnect>(Blob("BN", 2), int16_t{2}, Blob(nullptr, 0), sec),
         {9, 2, 0, 'B', 'N', 2, 0, 0xFF, 0xFF, 1, 2, 3, 0, 'k', 'e', 'y', 3}},
        {"an open join",
         argsOf<Op::WlanConnect>(Blob("BN", 2), int16_t{2}, Blob(nullptr, 0), netlink::Security{}),
         {9, 2, 0, 'B', 'N', 2, 0, 0xFF, 0xFF, 0}},
        {"a socket option",
         argsOf<Op::SetSockOpt>(int16_t{5}, int16_t{1}, int16_t{20}, Blob(addr, 4), uint16_t{4}),
         {22, 5, 0, 1, 0, 20, 0, 4, 0, 1, 2, 3, 4, 4, 0}},
        {"a negative length",
         argsOf<Op::Send>(int16_t{1}, Blob(addr, 0), int16_t{-1}, int16_t{0}),
         {25, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0}},
        {"an abandon", argsOf<Op::Abandon>(uint8_t{7}), {29, 7}},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(LinkCalls, ReadingStopsAtTheEndAndSaysWhetherItWasReached) {
    const netlink::Security sec = keyed();
    Bytes call = argsOf<Op::WlanConnect>(Blob("BN", 2), int16_t{2}, Blob(nullptr, 0), sec);

    // take_args reads only the arguments, so the reader starts one byte in, behind the call number
    // that put_args wrote.
    netlink::Reader r(call.data() + 1, call.size() - 1);
    Blob name, mac;
    int16_t nameLen = 0;
    netlink::Security got;
    // ASSERT, because the checks below read through the pointers that this call fills in.
    ASSERT_TRUE(netlink::take_args<Op::WlanConnect>(r, name, nameLen, mac, got));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(name.p), name.len), "BN");
    EXPECT_EQ(nameLen, 2);
    // The address was sent as a null blob and has to come back null, not merely empty.
    EXPECT_TRUE(mac.isNull);
    EXPECT_TRUE(got.present);
    EXPECT_EQ(got.type, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.key.p), got.key.len), "key");
    EXPECT_EQ(got.keyLen, 3);

    // Cut short, or with a byte left over: not a call of this row.
    netlink::Reader cut(call.data() + 1, call.size() - 2);
    // The call is 17 bytes; without its number and its last byte 15 remain, so only the one-byte
    // key length is missing, and that is enough to refuse it.
    EXPECT_FALSE(netlink::take_args<Op::WlanConnect>(cut, name, nameLen, mac, got));
    // push_back may move the vector's storage, so pointers taken from call before it must not be
    // used afterwards; the next reader asks for data() again.
    call.push_back(0);
    netlink::Reader longer(call.data() + 1, call.size() - 1);
    EXPECT_FALSE(netlink::take_args<Op::WlanConnect>(longer, name, nameLen, mac, got));
}

// Call numbers start at 1 and run without a gap to kCallCount, and row n carries number n. A row
// inserted out of place or a number skipped fails here.
TEST(LinkCalls, NumbersFindTheirRows) {
    EXPECT_EQ(netlink::call_info(0), nullptr);
    EXPECT_EQ(netlink::call_info(static_cast<uint8_t>(netlink::kCallCount + 1)), nullptr);
    for (size_t n = 1; n <= netlink::kCallCount; ++n) {
        const netlink::CallInfo *row = netlink::call_info(static_cast<uint8_t>(n));
        // ASSERT, since the row is dereferenced on the next line.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(static_cast<size_t>(row->op), n);
    }
    EXPECT_EQ(netlink::call_bound_ms(Op::Recv), netlink::kLongCallMs);
    EXPECT_EQ(netlink::call_bound_ms(Op::SetSockOpt), netlink::kShortCallMs);
}

// A row without fields shows "-" in the guide instead of a blank cell.
std::string fields(const char *shape) { return *shape == '\0' ? "-" : shape; }

// The porting guide's table, as the header makes it.
std::string expectedTable() {
    std::ostringstream t;
    t << "| number | call | driver entry | arguments (after the number) | outputs (after the result) | bound |\n"
      << "| --- | --- | --- | --- | --- | --- |\n";
    // The bound is printed in whole seconds by integer division, so 2500 ms would show as 2 s.
    for (const netlink::CallInfo &c : netlink::kCalls) {
        const std::string entry = std::string(c.driverCall) == "none" ? "-" : "`" + std::string(c.driverCall) + "`";
        t << "| " << static_cast<unsigned>(c.op) << " | `" << c.name << "` | " << entry << " | " << fields(c.args)
          << " | " << fields(c.outputs) << " | " << c.boundMs / 1000 << " s |\n";
    }
    return t.str();
}

TEST(LinkCalls, PortingTableIsTheTable) {
    std::ifstream in(DOORBELL_PORTING_MD);
    ASSERT_TRUE(in) << DOORBELL_PORTING_MD;
    // Only the first three titles are matched. A change in a later title therefore still finds the
    // table and shows up as a difference; if none is found, table stays empty and the comparison
    // fails.
    const std::string head = "| number | call | driver entry |";
    std::string line, table;
    bool inTable = false;
    while (std::getline(in, line)) {
        if (!inTable && line.rfind(head, 0) == 0) inTable = true;
        if (!inTable) continue;
        if (line.empty() || line[0] != '|') break;
        // getline drops the line end. Adding it back makes the last row compare equal even when
        // the guide has no final newline.
        table += line + "\n";
    }
    EXPECT_EQ(table, expectedTable()) << "the link's calls in " << DOORBELL_PORTING_MD
                                      << " differ from link_calls.h; the table to paste:\n"
                                      << expectedTable();
}

}  // namespace

namespace {

// Short answers: a result that fits one signed byte travels as that byte; widened, the
// answer is byte for byte the one the processor made.
TEST(ShortAnswers, OnlyResultsOfOneSignedByteAreShortenedAndWidenBack) {
    struct Case {
        int32_t result;
        bool shortens;
    };
    // The edges on both sides of a signed byte, -128 to 127. 201 would fit an unsigned byte, but
    // widened as a signed one it would come back as -55, so it has to stay long.
    const Case cases[] = {{0, true},    {-22, true},   {127, true},  {-128, true},
                          {128, false}, {-129, false}, {201, false}, {-2012, false}};
    for (const Case &c : cases) {
        uint8_t answer[16];
        netlink::Writer w(answer, sizeof answer);
        // A 4-byte result and a blob of 2 + 2 bytes make 8 bytes; the short form has 5. For -22
        // the result bytes EA FF FF FF shrink to EA, and widening fills the other three from its
        // sign.
        w.u32(static_cast<uint32_t>(c.result)).blob("ab", 2);
        uint8_t shorter[16];
        const size_t n = netlink::shorten_answer(answer, w.size(), shorter, sizeof shorter);
        EXPECT_EQ(n != 0, c.shortens) << c.result;
        // A return of 0 means the answer does not shorten, so there is nothing to widen.
        if (n == 0) continue;
        EXPECT_EQ(n, w.size() - 3);
        uint8_t wide[16];
        ASSERT_EQ(netlink::widen_answer(shorter, n, wide, sizeof wide), w.size());
        EXPECT_EQ(Bytes(wide, wide + w.size()), Bytes(answer, answer + w.size())) << c.result;
    }
}

TEST(ShortAnswers, ABrokenShortAnswerHasNoResult) {
    uint8_t out[8];
    const uint8_t none[1] = {0};
    EXPECT_EQ(netlink::widen_answer(none, 0, out, sizeof out), 0u) << "no result byte";
    // Widening adds three bytes: 6 would become 9, one more than out holds.
    const uint8_t longer[6] = {0, 1, 2, 3, 4, 5};
    EXPECT_EQ(netlink::widen_answer(longer, sizeof longer, out, sizeof out), 0u) << "wider than the room";
    // A result takes four bytes; with three there is none to shorten.
    const uint8_t cut[3] = {0, 0, 0};
    EXPECT_EQ(netlink::shorten_answer(cut, sizeof cut, out, sizeof out), 0u) << "no whole result";
}

}  // namespace
