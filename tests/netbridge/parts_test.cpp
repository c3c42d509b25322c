// The engine's small parts on their own: link framing per sender, matching a reply to its
// request, the allow list, round-robin queueing per source and summarised log lines.

#include "netbridge/linkcheck.h"
#include "netbridge/linkframer.h"
#include "netbridge/logsummary.h"
#include "netbridge/peerfilter.h"
#include "netbridge/requestqueue.h"
#include "netbridge/senderguard.h"
#include "protocol/linkframe.h"

#include <gtest/gtest.h>

#include <functional>

using namespace netbridge;

namespace {

// feed takes bytes, arrival time and an age limit in ms, and returns the frames it completed; each
// case uses a fresh framer.
TEST(LinkFramer, CutsFramesOutOfAnyArrivalPattern)
{
    const std::string a = plc::buildRequest(1, "50", "1C0002");
    const std::string b = plc::addEvenParity(plc::buildRequest(1, "03"));
    const struct {
        const char *name;
        std::vector<std::pair<std::string, int>> arrivals; // bytes, time in ms
        std::vector<std::string> frames;
    } cases[] = {
        {"two_in_one", {{a + b, 0}}, {a, b}},
        {"split_in_three", {{a.substr(0, 3), 0}, {a.substr(3, 4), 10}, {a.substr(7), 20}}, {a}},
        {"garbage_before", {{"xyz\x06" + a, 0}}, {a}},
        {"stx_restarts", {{a.substr(0, 5) + b, 0}}, {b}},
        {"one_byte_per_100ms_never_completes",
         [&] {
             // Each gap is 100 ms, under the 500 ms limit, yet the frame never completes. A
             // partial frame's age therefore runs from its first byte, not from the latest
             // arrival.
             std::vector<std::pair<std::string, int>> v;
             for (std::size_t i = 0; i < a.size(); ++i)
                 v.push_back({a.substr(i, 1), static_cast<int>(i) * 100});
             return v;
         }(),
         {}},
        {"stale_partial_then_whole", {{a.substr(0, 6), 0}, {a, 600}}, {a}},
        {"stale_tail_not_glued", {{a.substr(0, 6), 0}, {a.substr(6) + b, 600}}, {b}},
    };
    for (const auto &c : cases) {
        LinkFramer framer;
        std::vector<std::string> got;
        for (const auto &[bytes, at] : c.arrivals)
            for (auto &f : framer.feed(bytes, at, 500))
                got.push_back(f);
        EXPECT_EQ(got, c.frames) << c.name;
    }
    LinkFramer framer;
    // An unclosed run of 2001 bytes gives no frame and leaves at most kMaxFrame bytes buffered.
    EXPECT_TRUE(framer.feed("\x02" + std::string(2000, '1'), 0, 500).empty());
    EXPECT_LE(framer.pending(), LinkFramer::kMaxFrame);
}

// The gateway skips the framer for an arrival that is one whole frame; that must be exactly
// when a fresh framer would give the arrival back whole as its one frame.
TEST(LinkFramer, AWholeFrameIsKnownWithoutAFramer)
{
    // isWholeFrame must be true exactly when a fresh framer returns the arrival unchanged as its
    // only frame, with nothing pending.
    const auto framerAgrees = [](const std::string &bytes) {
        LinkFramer framer;
        const auto frames = framer.feed(bytes, 0, 500);
        const bool whole = frames.size() == 1 && frames.front() == bytes && framer.pending() == 0;
        return LinkFramer::isWholeFrame(bytes) == whole;
    };
    const std::string a = plc::buildRequest(1, "50", "1C0002");
    // 1 + (kMaxFrame − 3) + 1 + 2 bytes, one over kMaxFrame; the variants below shorten, shift or
    // cut it to test both sides of the limit.
    const std::string longest = "\x02" + std::string(LinkFramer::kMaxFrame - 3, '1') + "\x03" "00";
    for (const std::string &bytes :
         {a, plc::addEvenParity(a), a + a, "x" + a, a + "x", a.substr(0, a.size() - 1), longest,
          longest.substr(0, longest.size() - 3) + "1\x03" "00", longest.substr(1),
          "\x02" + longest.substr(2)})
        EXPECT_TRUE(framerAgrees(bytes)) << bytes.size();
    EXPECT_TRUE(LinkFramer::isWholeFrame(a));

    // Every arrival of up to seven characters from the ones that matter to framing.
    const char alphabet[] = {'\x02', '\x03', '1', '\x82', '\x83'};
    std::string bytes;
    // std::function lets the lambda call itself. Each push is undone by the pop after the
    // recursive call, so every branch starts from its parent's string.
    const std::function<void()> every = [&] {
        EXPECT_TRUE(framerAgrees(bytes)) << testing::PrintToString(bytes);
        if (bytes.size() == 7)
            return;
        for (char c : alphabet) {
            bytes.push_back(c);
            every();
            bytes.pop_back();
        }
    };
    every();
}

// The reply must carry the request's command and, unless the request went to station 00, its
// station. An error reply still answers. The last case passes though it is no frame, so that
// judgement is left to the caller.
TEST(ReplyAnswers, StationAndCommandMustBeTheRequests)
{
    const std::string read = plc::buildRequest(1, "50", "1C0002");
    const std::string toAny = plc::buildRequest(0, "50", "1C0002");
    const struct {
        const char *name;
        std::string request, reply;
        bool answers;
    } cases[] = {
        {"same", read, plc::buildResponse(1, "50", "00", "3412"), true},
        {"with_parity", plc::addEvenParity(read),
         plc::addEvenParity(plc::buildResponse(1, "50", "00", "3412")), true},
        {"error_reply", read, plc::buildResponse(1, "50", "12"), true},
        {"other_command", read, plc::buildResponse(1, "70", "00"), false},
        {"other_station", read, plc::buildResponse(2, "50", "00", "3412"), false},
        {"station_00_any", toAny, plc::buildResponse(7, "50", "00", "3412"), true},
        {"short_ack", read, "\x06" "01", false},
        {"not_ack_judged_by_client", read, "\x15garbage", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(replyAnswers(c.request, c.reply), c.answers) << c.name;
}

TEST(PeerFilter, AddressesAndBlocks)
{
    // Entries are comma-separated and trimmed: single IPv4 or IPv6 addresses or CIDR blocks. /25
    // covers .0 to .127, and an IPv4-mapped IPv6 address matches the IPv4 block.
    const auto filter = PeerFilter::parse(" 127.0.0.1, 198.51.100.0/25 ,::1");
    ASSERT_TRUE(filter);
    const struct {
        const char *address;
        bool allowed;
    } cases[] = {{"127.0.0.1", true},          {"127.0.0.2", false},
                 {"198.51.100.127", true},     {"198.51.100.128", false},
                 {"::ffff:198.51.100.5", true}, {"::1", true},
                 {"::2", false}};
    for (const auto &c : cases)
        EXPECT_EQ(filter->allows(QHostAddress(c.address)), c.allowed) << c.address;
    EXPECT_TRUE(PeerFilter::parse("")->allowsEveryone());
    // One bad entry fails the whole parse even after a good one, and the out parameter receives
    // that entry.
    for (const char *bad : {"198.51.100.0/33", "198.51.100", "host.example", "1.2.3.4/x"}) {
        QString entry;
        EXPECT_FALSE(PeerFilter::parse(QString("127.0.0.1,") + bad, &entry)) << bad;
        EXPECT_EQ(entry, QString(bad));
    }
}

GatewayRequest udp(const char *host, quint16 port, const char *frame)
{
    return {Source::Udp, host, port, frame, {}, {}};
}

TEST(RequestQueue, RoundRobinOverSourcesWithAShareEach)
{
    RequestQueue q;
    for (int i = 0; i < RequestQueue::kPerSource; ++i)
        ASSERT_TRUE(q.push(udp("127.0.0.1", 1, "a")));
    EXPECT_FALSE(q.push(udp("127.0.0.1", 1, "a"))); // its share is full ...
    EXPECT_TRUE(q.push(udp("127.0.0.1", 2, "b")));  // ... which costs the others nothing
    EXPECT_TRUE(q.push(udp("127.0.0.2", 1, "c")));
    std::string order;
    // Pops take one entry from each source in turn and then return to the first, giving abca.
    for (int i = 0; i < 4; ++i)
        order += q.pop()->frame.toStdString();
    EXPECT_EQ(order, "abca");
    // After four pops only the first source's kPerSource − 2 entries remain, so dropping it
    // empties the queue; pop then returns nothing.
    q.dropSource(udp("127.0.0.1", 1, "").sourceKey());
    EXPECT_TRUE(q.isEmpty());
    EXPECT_FALSE(q.pop());
}

TEST(LogSummary, RepeatsWithinASecondAreCounted)
{
    LogSummary summary;
    QStringList shown;
    QObject::connect(&summary, &LogSummary::shown, [&](const QString &l) { shown << l; });
    // The thousand lines differ only in their timestamp, i % 60, yet count as one repeated line;
    // only the first is shown at once.
    for (int i = 0; i < 1000; ++i)
        summary.add(QString("12:00:%1 Warnning! Queue Full. Discard packet.").arg(i % 60, 2, 10, QChar('0')));
    // A different line first releases the count of 999, carrying the last repeat's text: i = 999,
    // and 999 % 60 = 39.
    summary.add("12:00:01 Warnning! PLC no Response.");
    // The count of the repeats comes before the later line, as they happened before it.
    EXPECT_EQ(shown,
              QStringList({"12:00:00 Warnning! Queue Full. Discard packet.",
                           "12:00:39 Warnning! Queue Full. Discard packet. (repeated 999 times)",
                           "12:00:01 Warnning! PLC no Response."}));
    // Even a single repeat is held back, then reported as 1 time when a different line arrives.
    summary.add("12:00:02 Warnning! PLC no Response.");
    summary.add("12:00:03 TCP User Connected127.0.0.1");
    EXPECT_EQ(shown.mid(3), QStringList({"12:00:02 Warnning! PLC no Response. (repeated 1 times)",
                                         "12:00:03 TCP User Connected127.0.0.1"}));
}

TEST(CheckRequest, OnlyWhatThePlcCanTakeUsesTheLine)
{
    // Builds a frame with a correct checksum around any body, so the NotAFrame cases fail on
    // content, not on their sum.
    const auto withSum = [](std::string body) { // STX + body + ETX + checksum
        body += plc::ETX;
        return std::string(1, plc::STX) + body + plc::checksum(body);
    };
    const struct {
        const char *name;
        std::string frame;
        RequestCheck verdict;
    } cases[] = {
        {"read", plc::buildRequest(1, "50", "1C0002"), RequestCheck::Valid},
        {"read_own_parity", plc::addEvenParity(plc::buildRequest(1, "50", "1C0002")),
         RequestCheck::Valid},
        {"status", plc::buildRequest(1, "03"), RequestCheck::Valid},
        {"write_two_bytes", plc::buildRequest(1, "60", "1C00021234"), RequestCheck::Valid},
        {"set_bit", plc::buildRequest(0, "70", "0203"), RequestCheck::Valid},
        {"clock", plc::buildRequest(1, "21", "07E80C1F173B3A3"), RequestCheck::Valid},
        {"password", plc::buildRequest(1, "80", "pass word"), RequestCheck::WrongLength},
        {"page_count", plc::buildRequest(1, "08", "E"), RequestCheck::Valid},
        {"open_data_command", plc::buildRequest(1, "22", "ABC"), RequestCheck::Valid},
        {"bad_checksum",
         [] {
             auto f = plc::buildRequest(1, "03");
             // Flipping the lowest bit always changes the last checksum character.
             f.back() ^= 1;
             return f;
         }(),
         RequestCheck::BadChecksum},
        {"unknown_command", plc::buildRequest(1, "99"), RequestCheck::UnknownCommand},
        {"read_short", plc::buildRequest(1, "50", "1C00"), RequestCheck::WrongLength},
        {"read_not_hex", plc::buildRequest(1, "50", "1C00ZZ"), RequestCheck::WrongLength},
        {"write_count_not_data", plc::buildRequest(1, "60", "1C000312"), RequestCheck::WrongLength},
        {"status_with_data", plc::buildRequest(1, "03", "00"), RequestCheck::WrongLength},
        {"station_not_hex",
         withSum("G150"
                 "1C0002"),
         RequestCheck::NotAFrame},
        {"control_byte_inside",
         withSum("0150\x01"
                 "C0002"),
         RequestCheck::NotAFrame},
        {"too_short",
         std::string("\x02"
                     "01\x03"
                     "00"),
         RequestCheck::NotAFrame},
    };
    for (const auto &c : cases)
        EXPECT_EQ(checkRequest(c.frame), c.verdict) << c.name;
}

TEST(CutReply, TheFirstWholeAnswerOfTheRequestAndNothingElse)
{
    // cutReply gives the offset and length of the first whole correct answer in what was received;
    // otherFrame is set when a whole reply to another request was seen.
    const std::string read = plc::buildRequest(1, "50", "1C0002");
    const std::string good = plc::buildResponse(1, "50", "00", "3412");
    const std::string other = plc::buildResponse(1, "70", "00");
    const std::string bad = [&] {
        auto r = good;
        r.back() ^= 1;
        return r;
    }();
    const std::string nak = [&] {
        auto r = good;
        r[0] = plc::NAK;
        return r;
    }();
    const struct {
        const char *name;
        std::string request, received;
        std::size_t offset, length; // length 0: nothing
        bool otherFrame;
    } cases[] = {
        {"alone", read, good, 0, good.size(), false},
        {"with_parity", read, plc::addEvenParity(good), 0, good.size(), false},
        {"doubled", read, good + good, 0, good.size(), false},
        {"noise_after", read,
         good + "\x15"
                "7F\x03"
                "zz",
         0, good.size(), false},
        {"noise_before", read,
         "xy\x06"
         "0" +
             good,
         4, good.size(), false},
        {"error_reply", read, plc::buildResponse(1, "50", "12"), 0, 10, false},
        {"nak_led", read, nak, 0, nak.size(), false},
        {"late_other_then_own", read, other + good, other.size(), good.size(), true},
        {"late_other_only", read, other, 0, 0, true},
        {"other_station", read, plc::buildResponse(2, "50", "00", "3412"), 0, 0, true},
        {"any_station_for_00", plc::buildRequest(0, "50", "1C0002"),
         plc::buildResponse(7, "50", "00", "3412"), 0, good.size(), false},
        {"no_ack", read, good.substr(1), 0, 0, false},
        {"truncated", read, good.substr(0, good.size() - 1), 0, 0, false},
        {"bad_checksum", read, bad, 0, 0, false},
        {"bad_then_good", read, bad + good, bad.size(), good.size(), false},
        {"empty", read, "", 0, 0, false},
    };
    // In noise_before, four stray bytes put the answer at offset 4. In bad_then_good the spoiled
    // copy is skipped. An error reply is cut at 10 bytes, and a NAK-led reply counts as an answer.
    for (const auto &c : cases) {
        const ReplyCut cut = cutReply(c.request, c.received);
        EXPECT_EQ(cut.length, c.length) << c.name;
        // With nothing cut, the offset is not checked.
        if (c.length) {
            EXPECT_EQ(cut.offset, c.offset) << c.name;
        }
        EXPECT_EQ(cut.otherFrame, c.otherFrame) << c.name;
    }
}

} // namespace

namespace {

TEST(SenderGuard, ARefusedSenderIsHeldToAFewArrivalsASecondForAWhile)
{
    // refuse returns true only when a sender is newly held, so it is named once; admit limits a
    // held sender to kPerSecond arrivals a second.
    SenderGuard<std::string> guard;
    EXPECT_TRUE(guard.admit("a", 0)); // never refused: no hold
    EXPECT_TRUE(guard.refuse("a", 0));
    EXPECT_FALSE(guard.refuse("a", 10)); // named once
    int admitted = 0;
    for (int ms = 10; ms < 1010; ++ms) // a flood of one arrival a millisecond for a second
        admitted += guard.admit("a", ms) ? 1 : 0;
    EXPECT_GE(admitted, SenderGuard<std::string>::kPerSecond - 1);
    EXPECT_LE(admitted, SenderGuard<std::string>::kPerSecond);
    EXPECT_TRUE(guard.admit("b", 500)); // others are not held
    // The hold ends a while after the last refusal.
    EXPECT_TRUE(guard.admit("a", 10 + SenderGuard<std::string>::kHoldMs));
    EXPECT_EQ(guard.heldCount(), 0u);
    EXPECT_TRUE(guard.refuse("a", 20000)); // named again after its hold ended
    // Ever new senders cannot grow the table without bound.
    for (int i = 0; i < 10000; ++i)
        guard.refuse("s" + std::to_string(i), 20000);
    // However many distinct senders are refused, the table holds at most kMaxSenders.
    EXPECT_LE(guard.heldCount(), SenderGuard<std::string>::kMaxSenders);
}

} // namespace
