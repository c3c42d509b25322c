/*
 * Test support for downloads: ScriptedHost records every question, port dialog, status text and
 * busy change, and answers questions from a map. DownloadTest maps kPort to a simulated PLC on a
 * pseudo-terminal, runs a Downloader with a short timeout and a fixed clock, and then reads the
 * PLC's request log to check the commands and their data. ScriptedPlc runs its own reader thread.
 * It answers as the model does unless a script for the request asks for silence, a delay or data
 * of its own. Frames are read by fixed positions: characters 1-2 are the station, 3-4 the command,
 * then the data, with the last three characters left out.
 */
#pragma once

// What the download tests share: a host that records and answers as scripted, a fixture with
// the simulated PLC on a pseudo-terminal entered in the port map, and a PLC whose answers to
// chosen requests a test writes itself (silence, a late answer, data of its own).

#include "progload/downloader.h"

#include "platform/messages.h"
#include "platform/portmap.h"
#include "plcmodel.h"
#include "protocol/linkframe.h"
#include "protocol/linkvalue.h"
#include "ptyplc.h"
#include "support/packagewriter.h"
#include "support/testenv.h"
#include "tools/common/simulatorpty.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <thread>

namespace dltest {

using namespace progload;

class ScriptedHost : public DownloadHost
{
  public:
    // Records the question and its text. A question missing from answers gets true, so a test only
    // scripts the refusals.
    bool ask(Question q, const QString &text) override
    {
        asked.push_back(q);
        questions << text;
        return answers.count(q) ? answers[q] : true;
    }
    void choosePort(LinkSettings &s) override
    {
        // Counts how often the dialog opened. A nonzero portAfterDialog replaces the settings'
        // port; 0 leaves it as it was.
        ++portDialogs;
        if (portAfterDialog)
            s.comPort = portAfterDialog;
    }
    void showStatus(const QString &text, int percent) override
    {
        statuses << text;
        percents.push_back(percent);
    }
    void setBusy(bool on) override { busyChanges.push_back(on); }

    std::map<Question, bool> answers;
    std::vector<Question> asked;
    QStringList questions, statuses;
    std::vector<int> percents;
    std::vector<bool> busyChanges;
    int portDialogs = 0;
    int portAfterDialog = 0; // the port the dialog chooses; 0 keeps it
};

inline ProgramPackage packageOf(const testpkg::PackageContent &content)
{
    // Writes the content to package bytes and reads them back, so the tests go through the real
    // package reader. A failed read fails the test, but the package is still returned.
    const auto bytes = testpkg::writePackage(content);
    ReadResult r = readPackage(bytes);
    EXPECT_TRUE(r.ok());
    return std::move(r.package);
}

inline testpkg::PackageContent smallProgram(int words = 100)
{
    testpkg::PackageContent s;
    s.typeCode = 22;
    s.targetVersion = 200;
    s.minimumVersion = 150;
    // Holds one more word than asked, so smallProgram(100) carries 101 words. The package is type
    // 22 with target version 200 and minimum 150.
    s.words = testpkg::patternWords(words + 1, 11);
    return s;
}

// A package that holds every item.
inline testpkg::PackageContent everyItem()
{
    testpkg::PackageContent s = smallProgram(300);
    s.initialise = true;
    s.noUpload = true;
    s.password = "pass";
    s.calendar = true;
    s.com2 = "18    01      ";
    s.fileRegisterPages = 1;
    s.fileRegisterWords = testpkg::patternWords(500, 12);
    s.fileRegisterAttributes = testpkg::patternBytes(125, 13);
    s.holdRanges = std::vector<testpkg::HoldRange>{{378, 387, testpkg::patternBytes(10, 4)}};
    s.dataBank = testpkg::DataBank{2, 3, testpkg::patternBytes(256, 14)};
    s.nicknameCount = 2;
    s.nicknameBytes = testpkg::patternBytes(38, 15);
    s.commentCount = 40;
    s.commentBytes = testpkg::patternBytes(40, 16);
    s.ioModules = std::vector<std::array<std::int16_t, 3>>{{1, 2, 3}};
    return s;
}

// The commands of `requests`, in order.
inline std::vector<std::string> commandsOf(const std::vector<std::string> &requests)
{
    std::vector<std::string> out;
    // Characters 3 and 4 of a request are its command, e.g. "32" or "30".
    for (const std::string &r : requests)
        out.push_back(r.substr(3, 2));
    return out;
}

inline std::string hexOf(const std::uint8_t *bytes, std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += plc::hexField(bytes[i], 2);
    return s;
}

inline constexpr int kPort = 3;

class DownloadTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(plc.isValid()) << plc.error();
        ASSERT_TRUE(platform::setSerialDevice(kPort, QString::fromStdString(plc.devicePath())));
    }

    // Runs f on the PLC model through plc and returns what f returns. Tests use it both to set
    // faults before a run and to read the store after one.
    template <typename F> auto model(F &&f) { return plc.withModel(std::forward<F>(f)); }

    DownloadOutcome download(const ProgramPackage &p,
                             std::optional<DownloadItems> items = std::nullopt)
    {
        // Without items, defaultItems(p) is used. The 300 ms timeout keeps tests against a silent
        // PLC short. The fixed clock makes the clock record predictable, and clearLog leaves
        // requests() holding only this run.
        Downloader d(p, items ? *items : defaultItems(p), settings, host);
        d.setTimeoutMs(300);
        d.setClock([] { return ClockTime{2024, 12, 31, 23, 59, 58, 3}; });
        plc.clearLog();
        return d.run();
    }

    std::vector<std::string> commands() const { return commandsOf(plc.requests()); }
    // Returns each matching request's data: the characters from 5 up to the last three. A frame of
    // 5 + d + 3 characters yields its d data characters.
    std::vector<std::string> dataOf(const std::string &command) const
    {
        std::vector<std::string> out;
        for (const std::string &r : plc.requests())
            if (r.substr(3, 2) == command)
                out.push_back(r.substr(5, r.size() - 8));
        return out;
    }

    testenv::TempConfig config;
    platform::CapturedMessages messages;
    plcsim::PtyPlc plc;
    // Port kPort, 19200 baud, station 1.
    LinkSettings settings{kPort, 19200, 1};
    ScriptedHost host;
};

// A PLC on a pseudo-terminal that answers as plcsim's model does, except for the requests a
// test scripts. A script is found by the request's command and data ("50160202"), else by its
// command alone ("32").
class ScriptedPlc
{
  public:
    // With no field set, a script answers as the model would.
    struct Script {
        bool silent = false;
        int delayMs = 0;                 // before the answer
        std::optional<std::string> data; // a good answer carrying this data
    };
    static Script silence() { return {true, 0, std::nullopt}; }
    static Script late(int delayMs) { return {false, delayMs, std::nullopt}; }
    static Script answer(std::string data) { return {false, 0, std::move(data)}; }

    ScriptedPlc()
    {
        // The reader thread starts only if the pseudo-terminal opened; isValid reports the same
        // check.
        m_pty = simpty::open();
        if (m_pty.master >= 0)
            m_thread = std::thread([this] { run(); });
    }
    ~ScriptedPlc() { simpty::stopAndClose(m_thread, m_stop, m_pty); }
    ScriptedPlc(const ScriptedPlc &) = delete;
    ScriptedPlc &operator=(const ScriptedPlc &) = delete;

    bool isValid() const { return m_pty.master >= 0; }
    std::string devicePath() const { return m_pty.slavePath; }
    void script(const std::string &request, Script s)
    {
        // A later script for the same key replaces the earlier one. The lock lets a test script
        // requests while the thread runs.
        std::lock_guard lock(m_mutex);
        m_scripts[request] = std::move(s);
    }
    std::vector<std::string> requests() const
    {
        // Returns a copy under the lock, because the thread keeps appending.
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

  private:
    void run()
    {
        char buf[512];
        while (!m_stop) {
            // Waits with no timeout on the master end and on the wake pipe. A wake, a stop or an
            // event not on the master loops back to the m_stop check.
            pollfd fds[2] = {{m_pty.master, POLLIN, 0}, {m_pty.wakePipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) <= 0 || m_stop || !(fds[0].revents & POLLIN))
                continue;
            const ssize_t n = ::read(m_pty.master, buf, sizeof buf);
            if (n <= 0)
                continue;
            // Replies are gathered under the lock and written after it is released, so a delayed
            // reply's sleep never holds the mutex that script() and requests() need.
            std::vector<std::pair<std::string, int>> replies;
            {
                std::lock_guard lock(m_mutex);
                // One read may yield several whole frames, or none until more bytes arrive. Each
                // frame is logged before any script is consulted, so silenced requests still
                // appear in requests().
                m_reader.feed(std::string_view(buf, static_cast<std::size_t>(n)),
                              [&](std::string_view frame) {
                                  m_requests.emplace_back(frame);
                                  const std::string command(frame.substr(3, 2));
                                  // The key drops the first three and last three characters.
                                  // "50160202" matches one exact request, while the command lookup
                                  // lets "32" match any request with that command.
                                  const std::string key(frame.substr(3, frame.size() - 6));
                                  auto it = m_scripts.find(key);
                                  if (it == m_scripts.end())
                                      it = m_scripts.find(command);
                                  if (it == m_scripts.end()) {
                                      if (auto reply = m_model.respond(frame))
                                          replies.emplace_back(std::move(*reply), 0);
                                      return;
                                  }
                                  if (it->second.silent)
                                      return;
                                  // A scripted reply takes its station from characters 1-2 of the
                                  // request and carries code "00". Without scripted data the model
                                  // answers, only delayed.
                                  const int station = plc::hexNumber(frame.substr(1, 2));
                                  std::optional<std::string> reply =
                                      it->second.data ? plc::buildResponse(station, command, "00",
                                                                           *it->second.data)
                                                      : m_model.respond(frame);
                                  if (reply)
                                      replies.emplace_back(std::move(*reply), it->second.delayMs);
                              });
            }
            // Replies go out in arrival order, and each delay adds to the ones before it.
            for (const auto &[reply, delayMs] : replies) {
                if (delayMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                [[maybe_unused]] auto written = ::write(m_pty.master, reply.data(), reply.size());
            }
        }
    }

    simpty::Ends m_pty;
    plcsim::PlcModel m_model;
    plcsim::FrameReader m_reader;
    std::map<std::string, Script> m_scripts;
    std::vector<std::string> m_requests;
    mutable std::mutex m_mutex;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace dltest
