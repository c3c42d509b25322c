#pragma once

// DownloadToPlc: writes a program package into a PLC over the link. One run opens the port,
// checks the PLC's state, model, version and capacity against the package, then writes each
// chosen item in a fixed order, and closes the port.
//
//   open port [fails: stop] -> "03" (failed: port dialog) -> running? ask -> model ->
//   type/version/no-upload checks -> capacity (when the program section runs) -> [stop on a
//   check or a "no": nothing has been written] -> initialise "33" -> password "80"/"81"/"83"
//   -> program section ("32", "30" blocks, map, "06", nicknames, comments, "08", file
//   register) -> [its last exchange failed: stop] -> clock "21" -> "14" -> hold area "60" ->
//   data bank "23" -> I/O modules "02"/"11"/"12" -> "Completed!" when nothing failed.
//
// Every check that can stop the download runs before the first write, so Stopped always
// means the PLC was left as it was. A reply that is a good frame but whose data is not the
// hexadecimal the command answers with is named in a message and ends the step as a failed
// exchange would.
//
// Exchanges wait without serving events (a window stays still meanwhile, as the loader always
// did); questions, the port dialog and status texts go through DownloadHost.

#include "progload/loaderprotocol.h"
#include "progload/package.h"
#include "progload/texts.h"

#include "platform/linkexchange.h"
#include "platform/serialline.h"

#include <QString>

#include <functional>
#include <optional>
#include <string_view>

namespace progload {

struct LinkSettings {
    int comPort = 0; // 0 = none
    int baudRate = 19200;
    int station = 0;
    QString settingsString() const { return QString::number(baudRate) + ",e,7,1"; }
};

// The items of the content list: what is sent of those the package holds.
struct DownloadItems {
    bool program = false; // the program section: program (when held) and file register
    bool comments = false;
    bool nicknames = false;
    bool password = false;
    bool holdArea = false;
    bool dataBank = false;
    bool calendar = false;
    bool com2 = false;
    bool noUpload = false;
};

// Every item the package holds in a form that can be sent: the rows the content list offers.
DownloadItems heldItems(const ProgramPackage &package);
// What the content list and --download start with: the program section, the password and the
// hold area, those the package holds. The clock, the second COM port, the data bank,
// comments, nicknames and no-upload overwrite what the PLC has only when chosen.
DownloadItems defaultItems(const ProgramPackage &package);
// Drops items the package does not hold or cannot send.
DownloadItems availableOnly(DownloadItems items, const ProgramPackage &package);

enum class Question { StopRunningPlc, VersionDiffers, NoUploadUnsupported };

class DownloadHost
{
  public:
    virtual ~DownloadHost() = default;
    // Yes (or OK) goes on.
    virtual bool ask(Question question, const QString &text) = 0;
    // The COM port dialog: may change the port, baud rate and station.
    virtual void choosePort(LinkSettings &settings) = 0;
    // A status text; `percent` feeds a progress bar (-1: the text has no share of a part).
    virtual void showStatus(const QString &text, int percent) = 0;
    virtual void setBusy(bool busy) { (void)busy; }
};

enum class DownloadOutcome {
    Completed,
    NotCompleted, // went on but an item failed
    Stopped,      // a check failed or a question was answered no
    NoResponse,   // the PLC did not answer where the download cannot go on without it
    NoPort,       // no COM port chosen
};

// progload's timing: 1.0 s (10.3 s for "32" and "33"), up to 3 attempts, none after an
// error reply; the line makes the parity. A resend follows only once the whole timeout of the
// attempt before has passed.
inline constexpr platform::ExchangeTiming kLoaderTiming{1000, 3, false, false, false, false};
inline constexpr int kLongCommandTimeoutMs = 10300;

class Downloader
{
  public:
    Downloader(const ProgramPackage &package, const DownloadItems &items, LinkSettings &settings,
               DownloadHost &host);

    DownloadOutcome run();

    // The PC's time as the clock item sends it; tests set a fixed one.
    void setClock(std::function<ClockTime()> clock) { m_clock = std::move(clock); }
    // Timeout of the ordinary commands, and of "32" and "33" (tests shorten them).
    void setTimeoutMs(int ms) { m_timeoutMs = ms; }
    void setLongTimeoutMs(int ms) { m_longTimeoutMs = ms; }

    int plcTypeCode() const { return m_modelCode / 1000; }
    int plcVersion() const { return m_modelCode % 1000; }

  private:
    enum class Section { Done, CheckFailed, ExchangeFailed };

    DownloadOutcome runSteps();
    bool openPort();
    DownloadOutcome checkPlc();
    bool programSectionRuns() const;
    platform::ExchangeResult send(std::string_view command, std::string_view data = {},
                                  int readCount = 0);
    bool readPlcModel();
    std::optional<int> hexData(const platform::ExchangeResult &reply, std::string_view command,
                               std::string_view requestData, int digits);
    bool readWord(int address, int &value);
    bool checkPlcCapacity();
    std::optional<bool> readPasswordState();
    bool writeBlocks(int firstBlock, int count, TextId status, int programBlocks);
    Section programSection();
    bool writeMemoryRange(int address, int length);
    bool writeHoldArea();
    bool writeDataBank();
    bool setupIoModules();
    DownloadOutcome stopAfterFailure() const;
    void status(TextId id, const QString &suffix = {}, int percent = -1);
    void warn(const QString &text);

    const ProgramPackage &m_package;
    DownloadItems m_items;
    LinkSettings &m_settings;
    DownloadHost &m_host;
    platform::SerialLine m_line;
    std::function<ClockTime()> m_clock;
    int m_timeoutMs = 1000;
    int m_longTimeoutMs = kLongCommandTimeoutMs;
    int m_modelCode = 0;
    int m_capacityWords = 0;
    std::uint16_t m_statusWord = 0;
    plc::LinkResult m_lastResult = plc::LinkResult::Ok;
    bool m_badReply = false; // the last exchange was good but its data unusable (already said)
    bool m_completed = true;
};

// The PC's local time.
ClockTime localClockTime();

} // namespace progload
