// The engine's small parts on their own: link framing per sender, matching a reply to its
// request, the allow list, round-robin queueing per source and summarised log lines.

#include "netbridge/linkframer.h"
#include "netbridge/logsummary.h"
#include "netbridge/peerfilter.h"
#include "netbridge/requestqueue.h"
#include "protocol/linkframe.h"

#include <gtest/gtest.h>

using namespace netbridge;

namespace {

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
    EXPECT_TRUE(framer.feed("\x02" + std::string(2000, '1'), 0, 500).empty());
    EXPECT_LE(framer.pending(), LinkFramer::kMaxFrame);
}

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
    for (int i = 0; i < 4; ++i)
        order += q.pop()->frame.toStdString();
    EXPECT_EQ(order, "abca");
    q.dropSource(udp("127.0.0.1", 1, "").sourceKey());
    EXPECT_TRUE(q.isEmpty());
    EXPECT_FALSE(q.pop());
}

TEST(LogSummary, RepeatsWithinASecondAreCounted)
{
    LogSummary summary;
    QStringList shown;
    QObject::connect(&summary, &LogSummary::shown, [&](const QString &l) { shown << l; });
    for (int i = 0; i < 1000; ++i)
        summary.add(QString("12:00:%1 Warnning! Queue Full. Discard packet.").arg(i % 60, 2, 10, QChar('0')));
    summary.add("12:00:01 Warnning! PLC no Response.");
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[0], "12:00:00 Warnning! Queue Full. Discard packet.");
    EXPECT_EQ(shown[1], "12:00:01 Warnning! PLC no Response.");
}

} // namespace
