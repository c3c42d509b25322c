/*
 * Holds the loader's state behind its windows: the package loaded from a file, the link settings
 * read at start, the chosen download items and a status text. openFile replaces the package, and
 * resets the items to its defaults, only when loading succeeds. The port dialog writes and saves
 * the settings, scanPorts probes each COM port with a station query, and download hands the
 * package, items and settings to a Downloader. A status text is emitted at once and cleared by a
 * single-shot timer that each new text restarts.
 */
#include "progload/session.h"

#include "progload/loadersettings.h"
#include "progload/packagefile.h"
#include "progload/texts.h"

#include "platform/portmap.h"
#include "platform/serialline.h"
#include "protocol/linkframe.h"
#include "protocol/linkvalue.h"

#include <QFileInfo>

namespace progload {

namespace {

// One try, half a second: a scan must not linger on ports where nothing answers.
constexpr int kScanWaitMs = 500;
constexpr int kStationReplyLength = 12;

// "15" to station 00 reaches whichever PLC is on the line, and it answers with its own
// number, so the reply is taken by its length alone (characters 8-9 of 12).
int queryStation(platform::SerialLine &line)
{
    // Stale input is dropped so that the bytes read next can only be this request's reply.
    line.discardInput();
    const std::string request = plc::buildRequest(0, "15");
    if (!line.write(QByteArray::fromStdString(request)))
        return -1;
    line.waitForBytes(kStationReplyLength, kScanWaitMs, false);
    const QByteArray reply = line.readAll();
    // A reply of any other length, or one whose first byte is not ACK, counts as no PLC and gives
    // -1.
    if (reply.size() != kStationReplyLength || reply[0] != plc::ACK)
        return -1;
    return plc::hexNumber(std::string_view(reply.constData() + 7, 2));
}

} // namespace

QString portEntry(int port)
{
    return "COM " + QString::number(port);
}

int portOfEntry(const QString &entry)
{
    bool ok = false;
    // "COM 3" gives mid(4) = "3", which is 3. A number outside the platform's COM range, or no
    // number, gives 0.
    const int n = entry.mid(4).trimmed().toInt(&ok);
    return ok && platform::isComPortNumber(n) ? n : 0;
}

LoaderSession::LoaderSession(QObject *parent) : QObject(parent), m_settings(readStartSettings())
{
    m_statusTimer.setSingleShot(true);
    m_statusTimer.setInterval(kStatusClearMs);
    // When the timer fires, the text is cleared and an empty status is emitted.
    connect(&m_statusTimer, &QTimer::timeout, this, [this] {
        m_status.clear();
        emit statusChanged(m_status);
    });
}

bool LoaderSession::openFile(const QString &path)
{
    if (path.isEmpty())
        return false;
    // If loading fails, the current package, file name and items are left untouched.
    std::optional<ProgramPackage> loaded = loadPackageFile(path);
    if (!loaded)
        return false;
    m_package = std::move(loaded);
    m_fileName = QFileInfo(path).fileName();
    m_items = defaultItems(*m_package);
    return true;
}

QString LoaderSession::caption() const
{
    const QString name = text(kTextCaption);
    return m_package ? name + " (" + m_fileName + ")" : name;
}

QString LoaderSession::plcTypeText() const
{
    return text(kTextPlcType) + " " + (m_package ? typeName(m_package->typeCode) : "");
}

QString LoaderSession::versionText() const
{
    const int version = m_package ? m_package->targetVersion : 0;
    // A target version of 250 shows "V2.5"; with no package the text shows "V0".
    return text(kTextPlcVersion) + " V" + QString::number(version / 100.0);
}

bool LoaderSession::acceptPortDialog(const QString &entry, const QString &stationText, int baudRate)
{
    const int port = portOfEntry(entry);
    bool ok = false;
    const int station = stationText.trimmed().toInt(&ok);
    // Nothing is written to m_settings unless the port, station and baud rate are all valid.
    if (port == 0 || !ok || station < 0 || station > 255 || baudRate <= 0)
        return false;
    m_settings.comPort = port;
    m_settings.station = station;
    m_settings.baudRate = baudRate;
    saveLinkSettings(m_settings);
    return true;
}

std::vector<ScannedPort> LoaderSession::scanPorts()
{
    std::vector<ScannedPort> found;
    for (int port = platform::kFirstComPort; port <= platform::kLastComPort; ++port) {
        // A fresh line is used for each port. Ports that fail to open are left out, and ports that
        // open but do not answer are listed with station -1.
        platform::SerialLine line;
        if (!line.open(port, m_settings.settingsString()))
            continue;
        found.push_back({port, queryStation(line)});
    }
    return found;
}

QString LoaderSession::com2ApplicationText() const
{
    return m_package ? QString::fromStdString(com2ApplicationName(m_package->com2Settings))
                     : QString();
}

int LoaderSession::com2StationNumber() const
{
    return m_package ? com2Station(m_package->com2Settings) : -1;
}

void LoaderSession::setCom2Station(int station)
{
    // Nothing changes when there is no package, the station is out of range, or it equals the
    // current one.
    if (!m_package || station < 0 || station > 255 || station == com2StationNumber())
        return;
    m_package->com2Settings = com2WithStation(m_package->com2Settings, station);
}

DownloadOutcome LoaderSession::download(DownloadHost &host)
{
    // With no package, the download returns Stopped without creating a Downloader.
    if (!m_package)
        return DownloadOutcome::Stopped;
    Downloader downloader(*m_package, m_items, m_settings, host);
    return downloader.run();
}

void LoaderSession::showStatus(const QString &text)
{
    m_status = text;
    emit statusChanged(m_status);
    // start() restarts a running timer, so the newest text always gets the full kStatusClearMs.
    m_statusTimer.start();
}

} // namespace progload
