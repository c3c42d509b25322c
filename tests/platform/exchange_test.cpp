// One checked exchange over a real pseudo-terminal against the simulated PLC: every result
// code, in both ways of making the line's parity.

#include "platform/linkexchange.h"
#include "platform/serialline.h"
#include "platform/waits.h"
#include "ptyplc.h"
#include "support/testenv.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

using plc::LinkResult;
using plcsim::Fault;

namespace {

struct ParityMode {
    const char *name;
    const char *settings;
    platform::ExchangeTiming timing;
    bool simParityBit;
};

// The program makes the parity itself on an 8-bit line, or the line does on a 7E1 setting.
// A pseudo-terminal keeps 8-bit characters only, so the simulated PLC always sees (and
// sends) the parity in bit 7, as an 8N1 receiver on a real 7E1 line would.
const ParityMode kOwnParity{"own", "19200,N,8,1", {1000, 1, false, true, true, false}, true};
const ParityMode kDriverParity{"driver", "19200,e,7,1", {1000, 1, false, false, false, false}, true};

struct ResultCase {
    const char *name;
    Fault fault;
    const char *plcError; // error code the PLC answers with, or nullptr
    LinkResult expected;
};

const ResultCase kResultCases[] = {
    {"ok", Fault::None, nullptr, LinkResult::Ok},
    {"silent", Fault::Silent, nullptr, LinkResult::NoResponse},
    {"truncated", Fault::Truncate, nullptr, LinkResult::WrongLength},
    {"nak", Fault::Nak, nullptr, LinkResult::NoAck},
    {"wrong_station", Fault::WrongStation, nullptr, LinkResult::WrongStation},
    {"wrong_command", Fault::WrongCommand, nullptr, LinkResult::WrongCommand},
    {"no_etx", Fault::NoEtx, nullptr, LinkResult::NoEtx},
    {"bad_checksum", Fault::BadChecksum, nullptr, LinkResult::BadChecksum},
    {"plc_error", Fault::None, "16", LinkResult::PlcError},
};

void PrintTo(const ParityMode &m, std::ostream *os) { *os << m.name; }
void PrintTo(const ResultCase &c, std::ostream *os) { *os << c.name; }

// The read every exchange here makes: D0 of station 1, which the simulated PLC holds as 0x1234.
platform::ExchangeResult readD0(platform::SerialLine &line, const platform::ExchangeTiming &timing)
{
    return platform::exchange(line, 1, "51", plc::readRequestData(0x1C00, 2),
                              plc::responseLength(2), timing);
}

// The result a case expects: an answered read carries D0's bytes, an error reply its code.
void expectOutcome(const platform::ExchangeResult &r, LinkResult expected, const char *plcError)
{
    EXPECT_EQ(r.result, expected) << "response: " << r.response;
    if (expected == LinkResult::Ok) {
        EXPECT_EQ(r.data(), "3412");
    }
    if (plcError) {
        EXPECT_EQ(r.plcError, plcError);
    }
}

using ExchangeResults = ::testing::TestWithParam<std::tuple<ParityMode, ResultCase>>;

TEST_P(ExchangeResults, EndsInTheResultOfTheFirstFailedCheck)
{
    const auto &[mode, c] = GetParam();
    testenv::TempConfig config;
    plcsim::PtyPlc plc({.station = 1, .demo = false, .parityBit = mode.simParityBit});
    ASSERT_TRUE(plc.isValid()) << plc.error();
    plc.withModel([&](plcsim::PlcModel &m) {
        m.setValue(0x1C00, 2, 0x1234);
        m.faults().fault = c.fault;
        if (c.plcError)
            m.faults().errorFor["51"] = c.plcError;
    });
    platform::SerialLine line;
    ASSERT_TRUE(line.openDevice(QString::fromStdString(plc.devicePath()), mode.settings))
        << line.errorString().toStdString();

    platform::ExchangeTiming timing = mode.timing;
    // Replies shorter than expected are waited for until the deadline.
    timing.timeoutMs = c.expected == LinkResult::Ok ? 5000 : 500;
    const auto r = readD0(line, timing);
    expectOutcome(r, c.expected, c.plcError);

    // Both modes put the same bits on the wire.
    const std::string expectedOnWire = plc::addEvenParity(plc::buildRequest(1, "51", "1C0002"));
    ASSERT_TRUE(plc.waitForRequests(1, 5000));
    EXPECT_EQ(plc.rawReceived(), expectedOnWire);
}

INSTANTIATE_TEST_SUITE_P(
    BothParityModes, ExchangeResults,
    ::testing::Combine(::testing::Values(kOwnParity, kDriverParity), ::testing::ValuesIn(kResultCases)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// A simulated PLC on a pseudo-terminal, and the line to it with the driver's 7E1 form.
class Exchange : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(plc.isValid());
        ASSERT_TRUE(line.openDevice(QString::fromStdString(plc.devicePath()), "19200,e,7,1"));
    }

    testenv::TempConfig config;
    plcsim::PtyPlc plc;
    platform::SerialLine line;
};

TEST_F(Exchange, RetriesUntilSuccessAndStopsAfterAPlcError)
{
    const platform::ExchangeTiming retrying{300, 3, false, false, false, false};

    plc.withModel([](plcsim::PlcModel &m) {
        m.faults().fault = Fault::BadChecksum;
        m.faults().count = 2;
    });
    auto r = platform::exchange(line, 1, "03", {}, 14, retrying);
    EXPECT_EQ(r.result, LinkResult::Ok);
    EXPECT_EQ(r.attemptsMade, 3);

    plc.withModel([](plcsim::PlcModel &m) { m.faults().errorFor["03"] = "26"; });
    r = platform::exchange(line, 1, "03", {}, 14, retrying);
    EXPECT_EQ(r.result, LinkResult::PlcError);
    EXPECT_EQ(r.plcError, "26");
    EXPECT_EQ(r.attemptsMade, 1);
}

TEST_F(Exchange, LateBytesOfAnEarlierReplyAreDiscardedBeforeTheNextRequest)
{
    plc.inject("\x06garbage");
    ASSERT_TRUE(line.waitForBytes(8, 5000, true));
    const auto r = platform::exchange(line, 1, "15", {}, 12, {5000, 1, false, false, false, false});
    EXPECT_EQ(r.result, LinkResult::Ok);
    EXPECT_EQ(r.data(), "01");
}

// A request's answer that comes after the line was cleared for the next request (a poll of a
// station disconnected just before, answered late) is waited past: the next request still gets
// its own answer. (Alone, with nothing after it, it is judged as the reply: see wrong_command.)
TEST_F(Exchange, ALateAnswerToAnotherRequestIsWaitedPast)
{
    plc.withModel([](plcsim::PlcModel &m) {
        m.setValue(0x1C00, 2, 0x1234);
        m.faults().delayMs = 150;
    });
    const platform::ExchangeTiming timing{3000, 1, false, false, false, false};
    // The earlier request, given up: its answer comes 150 ms later, during the next exchange.
    ASSERT_TRUE(line.write(QByteArray::fromStdString(
        plc::buildRequest(1, "50", plc::readRequestData(0x1C00, 4)))));
    const auto r = readD0(line, timing);
    expectOutcome(r, LinkResult::Ok, nullptr);
}

// Late answers to other requests that come once the line was cleared for this one, in front
// of this request's own reply or alone. Counting the reply's characters starts after them, so
// a whole reply, or an error reply, still ends the wait at once; with nothing after them, the
// last of them is judged as the reply.
struct LateAnswerCase {
    const char *name;
    const char *before; // "S" another station's answer, "C" another command's, in this order
    Fault fault;
    const char *plcError;
    LinkResult expected;
};

const LateAnswerCase kLateAnswerCases[] = {
    {"command_then_reply", "C", Fault::None, nullptr, LinkResult::Ok},
    {"station_then_reply", "S", Fault::None, nullptr, LinkResult::Ok},
    {"two_then_reply", "SC", Fault::None, nullptr, LinkResult::Ok},
    {"then_error_reply", "C", Fault::None, "16", LinkResult::PlcError},
    {"then_short_reply", "C", Fault::Truncate, nullptr, LinkResult::WrongLength},
    {"command_alone", "C", Fault::Silent, nullptr, LinkResult::WrongCommand},
    {"two_alone", "CS", Fault::Silent, nullptr, LinkResult::WrongStation},
};

void PrintTo(const LateAnswerCase &c, std::ostream *os) { *os << c.name; }

using ExchangeAfterLateAnswers = ::testing::TestWithParam<std::tuple<ParityMode, LateAnswerCase>>;

TEST_P(ExchangeAfterLateAnswers, CountsTheReplyFromAfterThem)
{
    const auto &[mode, c] = GetParam();
    testenv::TempConfig config;
    plcsim::PtyPlc plc({.station = 1, .demo = false, .parityBit = mode.simParityBit});
    ASSERT_TRUE(plc.isValid()) << plc.error();
    plc.withModel([&](plcsim::PlcModel &m) {
        m.setValue(0x1C00, 2, 0x1234);
        m.faults().fault = c.fault;
        m.faults().delayMs = 200;
        if (c.plcError)
            m.faults().errorFor["51"] = c.plcError;
    });
    platform::SerialLine line;
    ASSERT_TRUE(line.openDevice(QString::fromStdString(plc.devicePath()), mode.settings));

    std::string late;
    for (const char *k = c.before; *k; ++k)
        late += *k == 'S' ? plc::buildResponse(2, "51", "00", "3412")
                          : plc::buildResponse(1, "60", "00");
    // Written from the wait itself, so after the line was cleared and the request sent, and
    // well before the simulated PLC answers.
    QTimer::singleShot(0, [&] { plc.inject(plc::addEvenParity(late)); });

    platform::ExchangeTiming timing = mode.timing;
    timing.pumpEvents = true;
    const bool whole = c.expected == LinkResult::Ok || c.expected == LinkResult::PlcError;
    timing.timeoutMs = whole ? 6000 : 600;
    QElapsedTimer clock;
    clock.start();
    const auto r = readD0(line, timing);
    expectOutcome(r, c.expected, c.plcError);
    if (whole) {
        // Ended by the reply, not by the deadline.
        EXPECT_LT(clock.elapsed(), timing.timeoutMs / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BothParityModes, ExchangeAfterLateAnswers,
    ::testing::Combine(::testing::Values(kOwnParity, kDriverParity),
                       ::testing::ValuesIn(kLateAnswerCases)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// A late answer longer than this request's reply comes in a few characters at a time, as on a
// real line: its first characters, which fill the expected length, are not taken for the reply.
TEST_F(Exchange, ALongerLateAnswerComingInPiecesIsWaitedPast)
{
    plc.withModel([](plcsim::PlcModel &m) {
        m.setValue(0x1C00, 2, 0x1234);
        m.faults().delayMs = 300;
    });
    const std::string late = plc::buildResponse(1, "50", "00", "0011223344556677");
    ASSERT_GT(late.size(), std::size_t(plc::responseLength(2)) + 2);
    QTimer::singleShot(0, [&] { plc.inject(late.substr(0, plc::responseLength(2) + 2)); });
    QTimer::singleShot(100, [&] { plc.inject(late.substr(plc::responseLength(2) + 2)); });
    const auto r = readD0(line, platform::ExchangeTiming{5000, 1, true, false, false, false});
    expectOutcome(r, LinkResult::Ok, nullptr);
}

TEST_F(Exchange, EventsRunWhileWaitingOnlyWhenAsked)
{
    plc.withModel([](plcsim::PlcModel &m) { m.faults().delayMs = 200; });

    for (bool pump : {true, false}) {
        int ticks = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start(10);
        const auto r = platform::exchange(line, 1, "03", {}, 14, {5000, 1, pump, false, false, false});
        EXPECT_EQ(r.result, LinkResult::Ok);
        if (pump) {
            EXPECT_GT(ticks, 0);
        } else {
            EXPECT_EQ(ticks, 0);
        }
    }
}

// The line tells its owner once the threshold's bytes are waiting: through its handler when
// it set one, else through receiveThresholdReached; fewer bytes tell nobody.
TEST(SerialLineReceive, TheThresholdReachesTheHandlerOrElseTheSignal)
{
    for (const bool handler : {false, true}) {
        SCOPED_TRACE(handler ? "handler" : "signal");
        testenv::TempConfig config;
        plcsim::PtyPlc plc;
        ASSERT_TRUE(plc.isValid());
        platform::SerialLine line;
        ASSERT_TRUE(line.openDevice(QString::fromStdString(plc.devicePath()), "19200,e,7,1"));
        int handled = 0, signalled = 0;
        QObject::connect(&line, &platform::SerialLine::receiveThresholdReached,
                         [&] { ++signalled; });
        if (handler)
            line.setReceiveHandler([&] { ++handled; });
        line.setReceiveThreshold(4);
        plc.inject("ab");
        platform::pumpEventsFor(100);
        EXPECT_EQ(handled + signalled, 0);
        plc.inject("cd");
        EXPECT_TRUE(platform::waitUntil([&] { return handled + signalled > 0; }, 5000, true));
        EXPECT_EQ(handled > 0, handler);
        EXPECT_EQ(signalled > 0, !handler);
        EXPECT_EQ(line.readAll(), QByteArray("abcd"));
    }
}

} // namespace
