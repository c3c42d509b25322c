#pragma once

// What the loader's windows show and do, without widgets: the loaded package and its file,
// the port, baud rate and station, the items chosen in the content list, the status text
// that clears itself after 3 s, the COM port dialog's scan and OK, and the download.

#include "progload/downloader.h"
#include "progload/package.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <optional>
#include <vector>

namespace progload {

// A status text stays this long unless another replaces it.
inline constexpr int kStatusClearMs = 3000;

struct ScannedPort {
    int port = 0;
    int station = -1; // the station that answered "15", -1 when none did
};

// "COM " + number for the port list.
QString portEntry(int port);
// The number in the entry from its fifth character on; 0 when there is none.
int portOfEntry(const QString &entry);

class LoaderSession : public QObject
{
    Q_OBJECT
  public:
    // Reads the settings as the loader starts.
    explicit LoaderSession(QObject *parent = nullptr);

    // "Open": reads the package at `path` (a failure is shown and the loaded one stays);
    // the content list starts again from what the new package holds.
    bool openFile(const QString &path);
    bool hasPackage() const { return m_package.has_value(); }
    const ProgramPackage &package() const { return *m_package; }
    QString fileName() const { return m_fileName; }

    // "progload" + " (" + file name + ")" once a package is loaded.
    QString caption() const;
    // "PLC Type:" + " " + the package's type name.
    QString plcTypeText() const;
    // "PLC Ver:" + " V" + target version / 100.
    QString versionText() const;

    LinkSettings &settings() { return m_settings; }
    DownloadItems &items() { return m_items; }

    // The COM port dialog's OK: false (nothing saved) when the entry holds no port number or
    // the station is not 0..255; else the three settings are saved under "progload".
    bool acceptPortDialog(const QString &entry, const QString &stationText, int baudRate);
    // Tries ports 1..16; each that opens is listed with the station answering "15" on it.
    // Serves no events while it waits (up to 0.5 s a port that opens).
    std::vector<ScannedPort> scanPorts();

    // The second port row: its application name, the station its text holds, and a new one
    // written into the text (when it differs).
    QString com2ApplicationText() const;
    int com2StationNumber() const;
    void setCom2Station(int station);

    // Runs DownloadToPlc with the chosen items.
    DownloadOutcome download(DownloadHost &host);

    // Shows a status text; it is cleared kStatusClearMs later unless another replaces it.
    void showStatus(const QString &text);
    QString statusText() const { return m_status; }

  signals:
    void statusChanged(const QString &text);

  private:
    std::optional<ProgramPackage> m_package;
    QString m_fileName;
    LinkSettings m_settings;
    DownloadItems m_items;
    QString m_status;
    QTimer m_statusTimer;
};

} // namespace progload
