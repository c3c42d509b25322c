/*
 * Sends a program package to a PLC over a serial line in a fixed order of steps. run wraps
 * everything in a guard and catches exceptions. runSteps opens the port, reads the status word and
 * checks type, version and capacity. It then initialises, sets the password, writes the program
 * section and the remaining items. Every exchange goes through send, which records m_lastResult
 * and shows a failure message, and number-carrying replies through hexData, which sets m_badReply
 * when unusable; later code reads these two fields to choose the message and outcome of a failure.
 * Failures after the program section only clear m_completed.
 */
#include "progload/downloader.h"

#include "platform/messages.h"
#include "platform/stringtable.h"
#include "protocol/linktexts.h"
#include "protocol/linkvalue.h"

#include <QDateTime>

#include <exception>

namespace progload {

namespace {

// Closes the port and ends the busy state whichever way a run ends.
struct RunGuard {
    platform::SerialLine &line;
    DownloadHost &host;
    // Runs on each return from run and when an exception leaves it, so the line is always closed;
    // busy is ended even when it was never set.
    ~RunGuard()
    {
        line.close();
        host.setBusy(false);
    }
};

} // namespace

// What the package can actually send, whatever the user chose. Comments need more than 2 bytes,
// the password and com2 need no bad character, and the data bank needs a non-empty range that does
// not end on a partial page.
DownloadItems heldItems(const ProgramPackage &p)
{
    DownloadItems items;
    // The program section also announces the file register ("08"), with or without a program.
    items.program = true;
    items.comments = p.hasComments && p.commentBytes > 2;
    items.nicknames = p.hasNicknames && p.nicknameCount > 0;
    items.password = p.hasPassword && p.passwordBadCharacter == 0;
    items.holdArea = p.hasHoldArea;
    items.dataBank = p.hasDataBank && p.dataBankEnd > p.dataBankBegin && !p.dataBankPartialPage;
    items.calendar = p.calendar;
    items.com2 = p.hasCom2 && p.com2BadCharacter == 0;
    items.noUpload = p.noUpload;
    return items;
}

// Only program, password and hold area go by default, each only when the package holds it.
DownloadItems defaultItems(const ProgramPackage &p)
{
    const DownloadItems held = heldItems(p);
    DownloadItems items;
    items.program = held.program;
    items.password = held.password;
    items.holdArea = held.holdArea;
    return items;
}

// Drops each chosen item the package does not hold; program is left as chosen.
DownloadItems availableOnly(DownloadItems items, const ProgramPackage &p)
{
    const DownloadItems held = heldItems(p);
    items.comments = items.comments && held.comments;
    items.nicknames = items.nicknames && held.nicknames;
    items.password = items.password && held.password;
    items.holdArea = items.holdArea && held.holdArea;
    items.dataBank = items.dataBank && held.dataBank;
    items.calendar = items.calendar && held.calendar;
    items.com2 = items.com2 && held.com2;
    items.noUpload = items.noUpload && held.noUpload;
    return items;
}

// Sunday gives 7 % 7 + 1 = 1 and Saturday 6 % 7 + 1 = 7.
ClockTime localClockTime()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QDate d = now.date();
    const QTime t = now.time();
    // Qt counts Monday as 1 and Sunday as 7; the PLC counts Sunday as 1.
    return {d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(), d.dayOfWeek() % 7 + 1};
}

// Items are narrowed to what the package holds once, here, so later tests of m_items need no
// second check; the clock is held as a callable set to localClockTime.
Downloader::Downloader(const ProgramPackage &package, const DownloadItems &items,
                       LinkSettings &settings, DownloadHost &host)
    : m_package(package), m_items(availableOnly(items, package)), m_settings(settings),
      m_host(host), m_clock(localClockTime)
{
}

void Downloader::status(TextId id, const QString &suffix, int percent)
{
    m_host.showStatus(text(id) + suffix, percent);
}

void Downloader::warn(const QString &message)
{
    platform::showMessage(message, text(kTextCaption), platform::MessageIcon::Exclamation);
}

// Commands 32 and 33 use the long timeout and every other command the normal one; the expected
// length comes from the command and readCount.
platform::ExchangeResult Downloader::send(std::string_view command, std::string_view data,
                                          int readCount)
{
    platform::ExchangeTiming timing = kLoaderTiming;
    timing.timeoutMs = (command == "32" || command == "33") ? m_longTimeoutMs : m_timeoutMs;
    // Cleared on each exchange, so m_badReply only ever describes the reply of the latest send.
    m_badReply = false;
    platform::ExchangeResult r =
        platform::exchange(m_line, m_settings.station, command, data,
                           plc::expectedResponseLength(command, readCount), timing);
    m_lastResult = r.result;
    if (!r.ok()) {
        const plc::Language language = platform::currentLanguage();
        platform::showMessage(
            QString::fromStdString(plc::linkResultText(r.result, r.plcError, language)),
            QString::fromStdString(plc::communicationErrorTitle(language)),
            platform::MessageIcon::Exclamation);
    }
    return r;
}

// A value is returned only when the data has exactly `digits` characters and plc::hexNumber gives
// 0 or more for it; anything else is shown and gives nullopt.
std::optional<int> Downloader::hexData(const platform::ExchangeResult &r,
                                       std::string_view command, std::string_view requestData,
                                       int digits)
{
    const std::string_view data = r.data();
    if (data.size() == static_cast<std::size_t>(digits))
        if (const int value = plc::hexNumber(data); value >= 0)
            return value;
    // A whole good frame (a good 10-character reply to a read among them) that does not hold
    // what the command answers with: say what came, rather than take it for a value.
    m_badReply = true;
    QString shown;
    // Printable ASCII is shown as it is and every other byte as \x with two hex digits, so control
    // bytes in the reply stay visible in the message.
    for (const char c : data) {
        const auto u = static_cast<unsigned char>(c);
        shown += (u >= 0x20 && u < 0x7F) ? QString(QChar(u))
                                         : "\\x" + QString::fromStdString(plc::hexField(u, 2));
    }
    QString request = QString::fromLatin1(command.data(), static_cast<qsizetype>(command.size()));
    if (!requestData.empty())
        request += " " + QString::fromLatin1(requestData.data(),
                                             static_cast<qsizetype>(requestData.size()));
    const plc::Language language = platform::currentLanguage();
    platform::showMessage(text(kTextUnusableReply).arg(request, shown, QString::number(digits)),
                          QString::fromStdString(plc::communicationErrorTitle(language)),
                          platform::MessageIcon::Exclamation);
    return std::nullopt;
}

bool Downloader::readWord(int address, int &value)
{
    // Command 50 for two bytes; bytes 12h and 34h give 12h x 256 + 34h = 4660. On false the
    // message has already been shown by send or hexData.
    const std::string request = plc::readRequestData(address, 2);
    const platform::ExchangeResult r = send("50", request, 2);
    if (!r.ok())
        return false;
    // Two bytes, first byte x 256 + second: the four digits read as one number.
    const std::optional<int> word = hexData(r, "50", request, 4);
    if (!word)
        return false;
    value = *word;
    return true;
}

// Refreshes m_modelCode; it runs again before each section that depends on the PLC type.
bool Downloader::readPlcModel()
{
    return readWord(kModelCodeAddress, m_modelCode);
}

// Reads the model into a local and passes model / 1000 with the capacity code, so a model code of
// 12345 passes 12. The capacity is also kept for the program checksum. False covers both a failed
// read and a program too large, and callers tell them apart by m_lastResult and m_badReply.
bool Downloader::checkPlcCapacity()
{
    int model = 0, capacityCode = 0;
    if (!readWord(kModelCodeAddress, model) || !readWord(kCapacityCodeAddress, capacityCode))
        return false;
    const int capacity = capacityWords(model / 1000, capacityCode);
    m_capacityWords = capacity;
    if (capacity < m_package.programWordCount) {
        warn(text(kTextOverMemory) + " (" + QString::number(m_package.programWordCount) + " > " +
             QString::number(capacity) + ")");
        return false;
    }
    return true;
}

// Shows the reading status, then tests the status word with passwordIsSet; nullopt for a reply
// hexData cannot use.
std::optional<bool> Downloader::readPasswordState()
{
    status(kTextReadingStatus);
    const platform::ExchangeResult r = send("03");
    if (!r.ok())
        return false;
    const std::optional<int> word = hexData(r, "03", {}, 4);
    if (!word)
        return std::nullopt;
    return passwordIsSet(static_cast<std::uint16_t>(*word));
}

// Each block goes with command 30 as its four-digit hex number followed by its data. The percent
// shown counts the blocks already sent, i of count. A block blockData cannot build ends the write
// with false and no message.
bool Downloader::writeBlocks(int firstBlock, int count, TextId statusText, int programBlocks)
{
    for (int i = 0; i < count; ++i) {
        const int block = firstBlock + i;
        const auto data = blockData(m_package, block, programBlocks);
        if (!data)
            return false;
        const int percent = percentOf(i, count);
        status(statusText, QString::number(percent) + "%", percent);
        if (!send("30", plc::hexField(block, 4) + *data).ok())
            return false;
    }
    return true;
}

// Nicknames and comments travel in the program section, so choosing any of the three runs its
// checks.
bool Downloader::programSectionRuns() const
{
    return m_items.program || m_items.nicknames || m_items.comments;
}

Downloader::Section Downloader::programSection()
{
    // A program is sent only when chosen, present and at least one word long; the section still
    // runs for nicknames and comments alone.
    const bool sendsProgram =
        m_items.program && m_package.hasProgram && m_package.programWordCount >= 1;
    if (!programSectionRuns())
        return Section::Done;
    // The same checks ran before anything was written; they fail here only when the PLC
    // changed in between.
    if (!readPlcModel())
        return Section::ExchangeFailed;
    // A capacity failure after a good, usable reply is a real check failure; any other failure
    // counts as a failed exchange.
    if (!checkPlcCapacity())
        return m_lastResult == plc::LinkResult::Ok && !m_badReply ? Section::CheckFailed
                                                                  : Section::ExchangeFailed;
    if (m_package.typeCode != plcTypeCode()) {
        warn(text(kTextDifferentType) + " (" + typeName(plcTypeCode()) + ")");
        return Section::CheckFailed;
    }
    // This status read is sent only for its result; its reply is not used.
    if (!send("03").ok())
        return Section::ExchangeFailed;

    const int programBlocks = programBlockCount(m_package.programWordCount);
    // The order is 32, the program blocks, the block use map, then 06 with the checksum over the
    // PLC's capacity and the no-upload flag.
    if (sendsProgram) {
        if (!send("32").ok() ||
            !writeBlocks(kFirstProgramBlock, programBlocks, kTextDownloadingProgram,
                         programBlocks) ||
            !writeBlocks(kBlockUseMapBlock, 1, kTextDownloadingProgram, programBlocks))
            return Section::ExchangeFailed;
        const bool noUpload = m_items.noUpload && m_package.noUpload;
        if (!send("06", closeProgramData(programChecksum(m_package.programWords, m_capacityWords,
                                                         programBlocks),
                                         noUpload))
                 .ok())
            return Section::ExchangeFailed;
    }
    if (m_items.nicknames && !writeBlocks(kFirstNicknameBlock, blocksFor(m_package.nicknameBytes()),
                                          kTextDownloadingNickname, programBlocks))
        return Section::ExchangeFailed;
    if (m_items.comments && !writeBlocks(kFirstCommentBlock, blocksFor(m_package.commentBytes),
                                         kTextDownloadingComments, programBlocks))
        return Section::ExchangeFailed;
    // The file register goes only with the program item, and 08 announces its page count even when
    // that count is 0.
    if (!m_items.program)
        return Section::Done;
    const int pages = m_package.fileRegisterPages;
    if (!send("08", plc::hexField(pages, 1)).ok())
        return Section::ExchangeFailed;
    // Blocks follow only for a count from 1 to kMaxFileRegisterPages; 2 pages, for example, send
    // blocksFor(2000) data blocks and then their attribute blocks.
    if (pages >= 1 && pages <= kMaxFileRegisterPages) {
        if (!writeBlocks(kFirstFileRegisterBlock, blocksFor(pages * 1000),
                         kTextDownloadingFileRegister, programBlocks) ||
            !writeBlocks(kFirstAttributeBlock, blocksFor(pages * kFileRegisterPageAttributes),
                         kTextDownloadingAttributes, programBlocks))
            return Section::ExchangeFailed;
    }
    return Section::Done;
}

// Sends the range from the package's hold area in pieces of at most kBlockBytes, each to the same
// address it holds in the package; a length of 0 sends nothing.
bool Downloader::writeMemoryRange(int address, int length)
{
    while (length > 0) {
        const int count = std::min(length, kBlockBytes);
        const std::string hex =
            plc::bytesToHex(m_package.holdArea.data() + address, static_cast<std::size_t>(count));
        if (!send("60", plc::writeRequestData(address, hex)).ok())
            return false;
        address += count;
        length -= count;
    }
    return true;
}

// The ranges follow the package's type code; progress is updated after each range, counting the
// ranges before it.
bool Downloader::writeHoldArea()
{
    status(kTextDownloadingHoldArea, {}, 0);
    if (!readPlcModel())
        return false;
    const std::vector<MemoryRange> ranges = holdAreaRanges(m_package.typeCode);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (!writeMemoryRange(ranges[i].address, ranges[i].length))
            return false;
        status(kTextDownloadingHoldArea, {},
               percentOf(static_cast<int>(i), static_cast<int>(ranges.size())));
    }
    return true;
}

// The pages come from dataBankPages for the PLC's type, each sent with 23; the percent counts the
// pages before the current one.
bool Downloader::writeDataBank()
{
    status(kTextDownloadingDataBank, {}, 0);
    if (!readPlcModel())
        return false;
    const PageRange pages = dataBankPages(m_package, plcTypeCode());
    for (int page = pages.first; page <= pages.last; ++page) {
        const int percent = percentOf(page - pages.first, pages.count());
        status(kTextDownloadingDataBank, " " + QString::number(percent) + "%", percent);
        if (!send("23", dataBankPageData(m_package.dataBank, page)).ok())
            return false;
    }
    return true;
}

// The order is 02, then 11 with the I/O table, then 12 to read it back; a reply that does not
// parse or does not match the table sent gives the I/O warning.
bool Downloader::setupIoModules()
{
    status(kTextSetupIoModule);
    if (!send("02").ok() || !send("11", ioTableData(m_package.ioModules)).ok())
        return false;
    const std::vector<IoModuleEntry> sent = m_package.ioModules;
    const platform::ExchangeResult r = send("12");
    if (!r.ok())
        return false;
    const auto readBack = parseIoTable(r.data());
    if (!readBack || !ioTableMatches(sent, *readBack)) {
        warn(text(kTextIoDiffers));
        return false;
    }
    return true;
}

// Only a missing response gives NoResponse; an error reply or an unusable reply counts as not
// completed.
DownloadOutcome Downloader::stopAfterFailure() const
{
    return m_lastResult == plc::LinkResult::NoResponse ? DownloadOutcome::NoResponse
                                                       : DownloadOutcome::NotCompleted;
}

// Checks type, then version, then no-upload support, then capacity, all before anything is written
// to the PLC. A target version of 0 skips the version check, and a version below the minimum stops
// without a question.
DownloadOutcome Downloader::checkPlc()
{
    if (!readPlcModel()) {
        // An unusable reply was already shown by hexData, so the no-response warning is shown only
        // when the exchange itself failed.
        if (!m_badReply)
            warn(text(kTextNoResponse));
        return DownloadOutcome::NoResponse;
    }
    if (m_package.typeCode != plcTypeCode()) {
        warn(text(kTextDifferentType) + " (" + typeName(plcTypeCode()) + ")");
        return DownloadOutcome::Stopped;
    }
    if (m_package.targetVersion > 0 && m_package.targetVersion != plcVersion()) {
        if (plcVersion() < m_package.minimumVersion) {
            warn(text(kTextNotCapable));
            return DownloadOutcome::Stopped;
        }
        if (!m_host.ask(Question::VersionDiffers, text(kTextVersionDiffers)))
            return DownloadOutcome::Stopped;
    }
    if (m_items.noUpload && !supportsNoUpload(plcTypeCode(), plcVersion()) &&
        !m_host.ask(Question::NoUploadUnsupported, text(kTextNoUploadUnsupported)))
        return DownloadOutcome::Stopped;
    // The program section's capacity check, here before "33" and the password steps: a
    // program too large for the PLC must not leave it initialised without one.
    if (programSectionRuns() && !checkPlcCapacity()) {
        if (m_lastResult == plc::LinkResult::Ok && !m_badReply)
            return DownloadOutcome::Stopped;
        if (!m_badReply)
            warn(text(kTextNoResponse));
        return DownloadOutcome::NoResponse;
    }
    return DownloadOutcome::Completed;
}

// Closes first, so the line can be opened again after choosePort changed the port.
bool Downloader::openPort()
{
    m_line.close();
    if (m_line.open(m_settings.comPort, m_settings.settingsString()))
        return true;
    warn(text(kTextPortOpenFailed).arg(QString::number(m_settings.comPort), m_line.errorString()));
    return false;
}

DownloadOutcome Downloader::runSteps()
{
    if (m_settings.comPort == 0)
        m_host.choosePort(m_settings);
    if (m_settings.comPort == 0)
        return DownloadOutcome::NoPort;
    // A port that does not open ends the download with its one message: no exchange can go.
    if (!openPort())
        return DownloadOutcome::NoResponse;

    // The first status read also tests the port. When it fails, the host is asked for a port and
    // the run goes on with it without reading the status again. When it succeeds, a set bit 0 of
    // the status word asks the StopRunningPlc question.
    const platform::ExchangeResult first = send("03");
    if (!first.ok()) {
        // The COM port dialog scans the ports, this one too.
        m_line.close();
        m_host.choosePort(m_settings);
        if (m_settings.comPort == 0)
            return DownloadOutcome::NoPort;
        if (!openPort())
            return DownloadOutcome::NoResponse;
    } else {
        const std::optional<int> word = hexData(first, "03", {}, 4);
        if (!word)
            return DownloadOutcome::NoResponse;
        m_statusWord = static_cast<std::uint16_t>(*word);
        if ((m_statusWord & 1) && !m_host.ask(Question::StopRunningPlc, text(kTextStopRunning)))
            return DownloadOutcome::Stopped;
    }

    if (const DownloadOutcome checked = checkPlc(); checked != DownloadOutcome::Completed)
        return checked;

    // Busy starts only after all checks; RunGuard ends it on every way out.
    m_host.setBusy(true);
    // Initialising with 33 comes before the password and program writes, and a failure here stops
    // the run.
    if (m_package.initialise && !send("33").ok())
        return stopAfterFailure();
    if (m_items.password) {
        const std::optional<bool> locked = readPasswordState();
        if (!locked)
            return stopAfterFailure();
        if (*locked && !send("80", m_package.password).ok())
            return stopAfterFailure();
        // Both steps go whatever the first answers: "83" ends what "81" began.
        const bool set = send("81", m_package.password).ok();
        const bool ended = send("83").ok();
        if (!set || !ended)
            m_completed = false;
    }

    // A failed exchange in the program section stops the run; a failed check only marks it
    // incomplete.
    switch (programSection()) {
    case Section::Done:
        break;
    case Section::CheckFailed:
        // The section is skipped and said so; the later items still go.
        m_completed = false;
        break;
    case Section::ExchangeFailed:
        if (!m_badReply)
            warn(text(kTextNoResponse));
        return stopAfterFailure();
    }

    // From here on a failure clears m_completed, and the next item is still tried.
    if (m_items.calendar) {
        const ClockTime t = m_clock();
        if (!send("21", clockData(t)).ok())
            m_completed = false;
    }
    if (m_items.com2 && !send("14", m_package.com2Settings).ok())
        m_completed = false;
    if (m_items.holdArea && !writeHoldArea())
        m_completed = false;
    if (m_items.dataBank && !writeDataBank())
        m_completed = false;
    if (m_package.hasIoModules && !setupIoModules())
        m_completed = false;

    if (!m_completed)
        return DownloadOutcome::NotCompleted;
    status(kTextCompleted, {}, 100);
    return DownloadOutcome::Completed;
}

DownloadOutcome Downloader::run()
{
    RunGuard guard{m_line, m_host};
    // m_completed starts true on every run and only steps that fail clear it.
    m_completed = true;
    // An exception from any step shows its text as a critical message and ends the run not
    // completed; the guard still closes the line.
    try {
        return runSteps();
    } catch (const std::exception &e) {
        platform::showMessage(QString::fromLocal8Bit(e.what()), text(kTextCaption),
                              platform::MessageIcon::Critical);
        return DownloadOutcome::NotCompleted;
    }
}

} // namespace progload
