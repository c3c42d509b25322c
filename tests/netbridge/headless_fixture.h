/*
 * RealClients::startAll builds everything in a fixed order. It creates the simulated PLC, points
 * COM 1 at the PLC's device path, then constructs a Headless, which writes the netbridge settings
 * and prepares the process. Last, it calls start, which launches the process and waits for the
 * server-mode line. Each test owns one TempConfig, so its settings live in that test's folder.
 * ModbusClient is compiled only with libmodbus and reports whether its TCP connection to the
 * bridge's Modbus port succeeded.
 */
#pragma once

// netbridge --headless on loopback ports with the simulated PLC on a pseudo-terminal as COM 1,
// its settings in a temporary folder: the fixture of the tests with real clients.

#include "platform/portmap.h"
#include "platform/settings.h"
#include "platform/waits.h"
#include "ptyplc.h"
#include "support/testenv.h"

#include <QProcess>
#include <QTcpServer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <map>
#include <memory>

#ifdef HAVE_LIBMODBUS
#include <modbus/modbus.h>
#endif

namespace nbtest {

constexpr int kWait = 15000;

inline quint16 freeTcpPort()
{
    QTcpServer s;
    // Port 0 lets the system pick a free port, which is released when the server goes out of
    // scope; 0 is returned if listening fails.
    return s.listen(QHostAddress::LocalHost, 0) ? s.serverPort() : 0;
}

inline quint16 freeUdpPort()
{
    QUdpSocket s;
    return s.bind(QHostAddress::LocalHost, 0) ? s.localPort() : 0;
}

// netbridge --headless on loopback ports, with its settings in a temporary folder.
class Headless
{
  public:
    // `extra` settings are written after the defaults of the fixture, and may replace them.
    Headless(const testenv::TempConfig &config, const QString &stationBox,
             const std::map<QString, QString> &extra = {})
    {
        // The ports are picked first because their numbers are written into the settings below.
        modbusPort = freeTcpPort();
        tcpPort = freeTcpPort();
        udpPort = freeUdpPort();
        const QString section = "Settings";
        const auto set = [&](const char *key, const QString &value) {
            platform::saveSetting("netbridge", section, key, value);
        };
        set("ComPort", "1");
        set("Server", "1");
        set("ListenAddress", "127.0.0.1");
        set("WanIpUrl", "");
        set("RemoteIP", "127.0.0.1");
        set("UdpPort", QString::number(udpPort));
        set("TcpPort", QString::number(tcpPort));
        set("ModbusPort", QString::number(modbusPort));
        set("StationNum", stationBox);
        for (const auto &[key, value] : extra)
            platform::saveSetting("netbridge", section, key, value);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Redirects netbridge's data directory into the temporary folder, next to its config.
        env.insert("XDG_DATA_HOME", config.path() + "/data");
        process.setProcessEnvironment(env);
        process.setProgram(testenv::binaryDir() + "/netbridge");
        process.setArguments({"--headless", "--config-dir", config.configHome()});
    }
    ~Headless()
    {
        // Asks the process to exit, kills it after 5 seconds, then waits again so it is reaped
        // before the QProcess is destroyed.
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5000))
                process.kill();
            process.waitForFinished(5000);
        }
    }
    bool start()
    {
        process.start();
        // The startup line marks the point at which the ports are expected to be open.
        return waitOutput("netbridge: server mode");
    }
    bool waitOutput(const QString &text)
    {
        return platform::waitUntil(
                   [&] {
                       // Output accumulates across calls, so a later waitOutput also matches text
                       // printed earlier.
                       output += QString::fromUtf8(process.readAllStandardOutput());
                       // Stops polling early once the process has exited; the check after
                       // waitUntil then fails unless the text arrived before the exit.
                       return output.contains(text) || process.state() == QProcess::NotRunning;
                   },
                   kWait, true) &&
               output.contains(text);
    }

    QProcess process;
    QString output;
    quint16 modbusPort = 0, tcpPort = 0, udpPort = 0;
};

class RealClients : public ::testing::Test
{
  protected:
    void startAll(const QString &stationBox = "0", int plcStation = 1,
                  const std::map<QString, QString> &extra = {})
    {
        plc = std::make_unique<plcsim::PtyPlc>(
            plcsim::PtyOptions{.station = plcStation, .demo = false, .parityBit = true});
        // A failed ASSERT returns from startAll, which leaves the later members null.
        ASSERT_TRUE(plc->isValid()) << plc->error();
        // This must come before netbridge starts, because its ComPort setting selects device 1.
        ASSERT_TRUE(platform::setSerialDevice(1, QString::fromStdString(plc->devicePath())));
        netbridge = std::make_unique<Headless>(config, stationBox, extra);
        ASSERT_TRUE(netbridge->start()) << netbridge->output.toStdString()
                                        << netbridge->process.readAllStandardError().toStdString();
    }
    // The link frame the PLC received last, bit 7 cleared.
    std::string lastFrame() const
    {
        const auto r = plc->requests();
        return r.empty() ? std::string() : r.back();
    }

    testenv::TempConfig config;
    std::unique_ptr<plcsim::PtyPlc> plc;
    std::unique_ptr<Headless> netbridge;
};

#ifdef HAVE_LIBMODBUS

struct ModbusClient {
    explicit ModbusClient(quint16 port, int unit = 1, int timeoutMs = 3000)
        : ctx(modbus_new_tcp("127.0.0.1", port))
    {
        modbus_set_slave(ctx, unit);
        // The timeout is split into seconds and microseconds, so 2500 ms becomes 2 s and 500000
        // µs.
        modbus_set_response_timeout(ctx, static_cast<uint32_t>(timeoutMs / 1000),
                                    static_cast<uint32_t>(timeoutMs % 1000) * 1000);
        // modbus_connect returns 0 on success, so any other result leaves connected false.
        connected = modbus_connect(ctx) == 0;
    }
    ~ModbusClient()
    {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    modbus_t *ctx;
    bool connected = false;
};

#endif

} // namespace nbtest
