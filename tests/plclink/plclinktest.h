#pragma once

// The fixture of the component tests: a simulated PLC (station 1) on a pseudo-terminal
// entered in a temporary port map as COM 3, one commPlcCB object, captured messages, and a
// callback object that records every Advise.

#include "plclink/commplccbobject.h"
#include "plclink/linkengine.h"
#include "platform/messages.h"
#include "platform/portmap.h"
#include "platform/stringtable.h"
#include "platform/waits.h"
#include "protocol/linkframe.h"
#include "protocol/linkvalue.h"
#include "ptyplc.h"
#include "support/testenv.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace plclinktest {

inline constexpr int kPort = 3;
inline constexpr int kWaitMs = 8000; // generous: conditions normally hold within 100 ms

struct AdviseCall {
    std::int32_t hStation, hItem, lngAddr;
    int intLen;
    std::int32_t lngVal;
    bool blnContact;
    bool operator==(const AdviseCall &) const = default;
};

inline void PrintTo(const AdviseCall &c, std::ostream *os)
{
    *os << "{h " << c.hStation << " item " << c.hItem << " addr 0x" << std::hex << c.lngAddr
        << std::dec << " len " << c.intLen << " val " << c.lngVal << (c.blnContact ? " bit}" : "}");
}

class Recorder : public plclink::AdviseCallback
{
public:
    void Advise(std::int32_t &hStation, std::int32_t &hItem, std::int32_t &lngAddr, int &intLen,
                std::int32_t &lngVal, bool &blnContact) override
    {
        calls.push_back({hStation, hItem, lngAddr, intLen, lngVal, blnContact});
        if (onAdvise)
            onAdvise();
    }
    std::vector<AdviseCall> calls;
    std::function<void()> onAdvise;
};

// A read request as the component sends it, parity bit cleared.
inline std::string readFrame(int station, int address, int count)
{
    return plc::buildRequest(station, "51", plc::readRequestData(address, count));
}

class PlcLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        platform::setLanguageOverride(platform::Language::English);
        m_plc = std::make_unique<plcsim::PtyPlc>(
            plcsim::PtyOptions{.station = 1, .demo = false, .parityBit = true});
        ASSERT_TRUE(m_plc->isValid()) << m_plc->error();
        ASSERT_TRUE(platform::setSerialDevice(kPort, QString::fromStdString(m_plc->devicePath())));
        m_obj = plclink::createComponent();
        ASSERT_TRUE(m_obj);
    }
    void TearDown() override
    {
        m_obj.reset();
        platform::setLanguageOverride(std::nullopt);
    }

    plcsim::PtyPlc &plc() { return *m_plc; }
    plclink::commPlcCB &obj() { return *m_obj; }

    // Connects station `station` on COM 3 and clears the simulator's log.
    std::int32_t connect(int station = 1)
    {
        const auto r = m_obj->Connect(kPort, station, 19200);
        EXPECT_FALSE(r.failed()) << r.error.description.toStdString();
        m_plc->clearLog();
        return r.value;
    }

    // A new recorder registered for `h` (the fixture keeps a reference).
    Recorder &adviseTo(std::int32_t h)
    {
        auto *r = new Recorder;
        m_recorders.push_back(platform::ComPtr<Recorder>::adopt(r));
        EXPECT_TRUE(m_obj->RegAdivse(h, "test", r, true).value);
        return *r;
    }

    template <typename F> void plcDo(F &&f) { m_plc->withModel(std::forward<F>(f)); }

    // Lets events run until `condition` holds; false after the deadline.
    static bool waitFor(const std::function<bool()> &condition, int ms = kWaitMs)
    {
        return platform::waitUntil(condition, ms, true);
    }
    bool waitForFrames(std::size_t count)
    {
        return waitFor([&] { return m_plc->requests().size() >= count; });
    }
    // Lets `n` ticks of the port's timer pass, so "nothing was sent" means something.
    bool waitTicks(int n)
    {
        int ticks = 0;
        QTimer *timer = plclink::threadEngine()->port(kPort)->timer;
        const auto c = QObject::connect(timer, &QTimer::timeout, [&] { ++ticks; });
        const bool ok = waitFor([&] { return ticks >= n; });
        QObject::disconnect(c);
        return ok;
    }

    testenv::TempConfig m_config;
    platform::CapturedMessages m_messages;
    std::unique_ptr<plcsim::PtyPlc> m_plc;
    platform::ComPtr<plclink::commPlcCB> m_obj;
    std::vector<platform::ComPtr<Recorder>> m_recorders;
};

} // namespace plclinktest
