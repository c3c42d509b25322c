// Two stations on one line, one of them silent, and how current a station's values are:
// the silent station is asked by single probes while its neighbour keeps its cadence, a
// station that answers (even with an error) keeps its resends, and values turn stale
// 1.5 s after an unanswered request, well before the communicating flag falls.

#include "plclinktest.h"

#include <QElapsedTimer>

namespace {

using namespace plclinktest;

// Every request frame of the simulator's log that names `station`.
std::vector<std::size_t> framesTo(const std::vector<std::string> &frames, int station)
{
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (frames[i].substr(1, 2) == plc::hexField(station, 2))
            at.push_back(i);
    return at;
}

class LineTest : public PlcLinkTest
{
protected:
    plclink::StationState stateOf(std::int32_t h)
    {
        auto *state = static_cast<plclink::commPlcCBState *>(
            obj().queryInterface(plclink::commPlcCBState::kInterfaceId));
        EXPECT_NE(state, nullptr);
        plclink::StationState s;
        if (state) {
            EXPECT_TRUE(state->GetStationState(h, s)) << h;
            state->release();
        }
        return s;
    }
    bool communicating(std::int32_t h)
    {
        std::int32_t v = 0;
        return obj().GetItem(h, 0x1C00, 2, v, false, false).value;
    }
};

// The simulator is station 1; station 2 shares its line and never answers.
TEST_F(LineTest, ASilentNeighbourIsProbedAloneAndTheLiveStationKeepsItsCadence)
{
    const auto h1 = connect(1);
    const auto h2 = obj().Connect(kPort, 2, 19200).value; // no presence test on an open port
    ASSERT_NE(h2, 0);
    ASSERT_TRUE(obj().AddItem(h1, 1, 0x1C00, 2, false).value);
    ASSERT_TRUE(obj().AddItem(h2, 2, 0x1C00, 2, false).value);
    ASSERT_TRUE(obj().AddItem(h2, 3, 0x1C40, 2, false).value); // a second block of its own
    Recorder &rec = adviseTo(h1);

    // A station that was communicating still gets its resends: four sends of one request.
    ASSERT_TRUE(waitFor([&] { return !communicating(h2); }, 10000));
    EXPECT_TRUE(stateOf(h2).silent);
    EXPECT_TRUE(stateOf(h2).stale);
    EXPECT_FALSE(stateOf(h1).silent);
    {
        const auto frames = plc().requests();
        const auto to2 = framesTo(frames, 2);
        ASSERT_GE(to2.size(), 4u);
        for (std::size_t k = to2.size() - 4; k < to2.size(); ++k)
            EXPECT_EQ(frames[to2[k]], frames[to2.back()]) << "attempt " << k;
    }

    // Each change of the live station reaches the client while the neighbour is silent. A
    // probe may hold the line for its one-second timeout; before, each pass of the silent
    // station held it for four seconds and more.
    plc().clearLog();
    QElapsedTimer clock;
    clock.start();
    for (int i = 1; i <= 5; ++i) {
        const std::int32_t value = 100 + i;
        plcDo([&](auto &m) { m.setValue(0x1C00, 2, value); });
        EXPECT_TRUE(waitFor([&] { return !rec.calls.empty() && rec.calls.back().lngVal == value; },
                            1500))
            << "change " << i << " after " << clock.elapsed() << " ms";
    }
    // One probe at most every 5 s, each sent once: never followed by another of the silent
    // station without the live one polled in between.
    ASSERT_TRUE(waitFor([&] { return !framesTo(plc().requests(), 2).empty(); }, 8000));
    ASSERT_TRUE(waitFor([&] {
        return plc().requests().size() >= framesTo(plc().requests(), 2).back() + 3;
    }));
    const auto frames = plc().requests();
    const auto to2 = framesTo(frames, 2);
    EXPECT_LE(static_cast<qint64>(to2.size()), clock.elapsed() / plclink::kProbeIntervalMs + 1);
    for (std::size_t k = 1; k < to2.size(); ++k)
        EXPECT_GT(to2[k], to2[k - 1] + 1) << "probe " << k << " was sent twice in a row";
    EXPECT_GE(frames.size() - to2.size(), 20u) << "the live station was not polled on";
    EXPECT_TRUE(communicating(h1));
    EXPECT_FALSE(stateOf(h1).stale);

    // The first good answer makes it an ordinary station again: now it is station 1 that
    // falls silent, and station 2 is polled at the normal cadence meanwhile.
    plcDo([](auto &m) {
        m.setStation(2);
        m.setValue(0x1C40, 2, 77);
    });
    Recorder &rec2 = adviseTo(h2);
    ASSERT_TRUE(waitFor([&] { return communicating(h2); }, 8000));
    EXPECT_FALSE(stateOf(h2).silent);
    EXPECT_FALSE(stateOf(h2).stale);
    ASSERT_TRUE(waitFor([&] { return !communicating(h1); }, 10000));
    plc().clearLog();
    ASSERT_TRUE(waitFor([&] { return framesTo(plc().requests(), 2).size() >= 10; }, 3000));
    EXPECT_LE(framesTo(plc().requests(), 1).size(), 1u);
    plcDo([](auto &m) { m.setValue(0x1C40, 2, 78); });
    EXPECT_TRUE(
        waitFor([&] { return !rec2.calls.empty() && rec2.calls.back().lngVal == 78; }, 1500));
}

// A lone station has no neighbour to make way for: it is probed on every turn, so it is
// back as soon as it answers.
TEST_F(LineTest, ALoneSilentStationIsProbedOnEveryTurn)
{
    const auto h = connect();
    ASSERT_TRUE(obj().AddItem(h, 1, 0x1C00, 2, false).value);
    plcDo([](auto &m) { m.faults().fault = plcsim::Fault::Silent; });
    ASSERT_TRUE(waitFor([&] { return !communicating(h); }, 10000));
    ASSERT_TRUE(waitFor([&] { return stateOf(h).silent; }));
    plc().clearLog();
    ASSERT_TRUE(waitFor([&] { return plc().requests().size() >= 2; }, 3500));
    plcDo([](auto &m) {
        m.faults().fault = plcsim::Fault::None;
        m.setValue(0x1C00, 2, 9);
    });
    std::int32_t v = 0;
    EXPECT_TRUE(waitFor([&] { return obj().GetItem(h, 0x1C00, 2, v, false, false).value; }, 2500));
    EXPECT_EQ(v, 9);
}

// A station that answers with an error is not silent: each request keeps its four sends.
TEST_F(LineTest, AStationThatAnswersWithAnErrorKeepsItsResends)
{
    const auto h = connect();
    // Two blocks: resends repeat one frame, probes would take turns with the blocks.
    ASSERT_TRUE(obj().AddItem(h, 1, 0x1C00, 2, false).value);
    ASSERT_TRUE(obj().AddItem(h, 2, 0x1C40, 2, false).value);
    plcDo([](auto &m) { m.faults().errorFor["51"] = "06"; });
    ASSERT_TRUE(waitFor([&] { return !communicating(h); }, 10000));
    plc().clearLog();
    EXPECT_FALSE(stateOf(h).silent);
    EXPECT_TRUE(stateOf(h).stale);
    ASSERT_TRUE(waitFor([&] { return plc().requests().size() >= 2; }, 4000));
    const auto frames = plc().requests();
    EXPECT_EQ(frames[0], frames[1]);
}

// Stale: 1.5 s after the first unanswered request, while GetItem still reports the
// station communicating (its flag falls only after four sends); fresh on the first good
// answer.
TEST_F(LineTest, ValuesTurnStaleAfterOneAndAHalfSecondsWithoutAnAnswer)
{
    const auto h = connect();
    ASSERT_TRUE(obj().AddItem(h, 1, 0x1C00, 2, false).value);
    ASSERT_TRUE(waitForFrames(3));
    auto s = stateOf(h);
    EXPECT_FALSE(s.stale);
    EXPECT_TRUE(s.communicating);
    EXPECT_GE(s.msSinceAnswer, 0);
    EXPECT_LT(s.msSinceAnswer, 1000);

    plcDo([](auto &m) { m.faults().fault = plcsim::Fault::Silent; });
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(waitFor([&] { return stateOf(h).stale; }, 4000));
    EXPECT_GE(clock.elapsed(), plclink::kStaleAfterMs - 100); // not before its time
    s = stateOf(h);
    EXPECT_TRUE(s.communicating) << "the communicating flag keeps its own rule";
    EXPECT_TRUE(communicating(h));
    EXPECT_GE(s.msSinceAnswer, plclink::kStaleAfterMs);

    plcDo([](auto &m) { m.faults().fault = plcsim::Fault::None; });
    ASSERT_TRUE(waitFor([&] { return !stateOf(h).stale; }, 8000));
    EXPECT_LT(stateOf(h).msSinceAnswer, 1000);
}

// A station nobody asks is not stale, however long ago it answered; a direct read that
// goes unanswered makes it so (what linkdemo shows), a good one fresh again.
TEST_F(LineTest, DirectReadsCountAndAStationNobodyAsksIsNotStale)
{
    const auto h = connect();
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(waitFor([&] { return clock.elapsed() > plclink::kStaleAfterMs + 100; }));
    auto s = stateOf(h);
    EXPECT_FALSE(s.stale);
    EXPECT_GT(s.msSinceAnswer, plclink::kStaleAfterMs); // the presence test's answer

    plcDo([](auto &m) { m.faults().fault = plcsim::Fault::Silent; });
    std::int32_t v = 0;
    EXPECT_FALSE(obj().GetItem(h, 0x1C00, 2, v, false, true).value);
    ASSERT_TRUE(waitFor([&] { return stateOf(h).stale; }, 3000));
    EXPECT_TRUE(stateOf(h).communicating); // only polls move that flag

    plcDo([](auto &m) { m.faults().fault = plcsim::Fault::None; });
    EXPECT_TRUE(obj().GetItem(h, 0x1C00, 2, v, false, true).value);
    s = stateOf(h);
    EXPECT_FALSE(s.stale);
    EXPECT_LT(s.msSinceAnswer, 1000);
}

TEST_F(LineTest, TheStateInterfaceKnowsOnlyConnectedStations)
{
    const auto h = connect();
    auto *state = static_cast<plclink::commPlcCBState *>(
        obj().queryInterface(plclink::commPlcCBState::kInterfaceId));
    ASSERT_NE(state, nullptr);
    plclink::StationState s;
    s.msSinceAnswer = 12345;
    for (const std::int32_t bad : {0, h + 1, h + 16, 17 * 4096 + 16, -1})
        EXPECT_FALSE(state->GetStationState(bad, s)) << bad;
    EXPECT_EQ(s.msSinceAnswer, 12345);
    ASSERT_TRUE(obj().Disconnect(h).value);
    EXPECT_FALSE(state->GetStationState(h, s));
    // One count for both interfaces: the object lives while either is held.
    platform::ComPtr<plclink::commPlcCBState> held =
        platform::ComPtr<plclink::commPlcCBState>::adopt(state);
    m_obj.reset();
    EXPECT_TRUE(plclink::threadEngine() != nullptr);
    held.reset();
    EXPECT_TRUE(plclink::canUnloadNow());
    EXPECT_TRUE(plc().requests().empty());
}

} // namespace
