#pragma once

// The command line: what a package holds (--info, as text or JSON) and a download without
// windows (--download).
//
// Exit status: 0 completed, 1 not completed, 2 usage or unreadable file, 3 stopped by a check
// or a question answered no, 4 PLC not responding.

#include "progload/downloader.h"
#include "progload/package.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace progload {

enum ExitCode : int {
    kExitCompleted = 0,
    kExitNotCompleted = 1,
    kExitUsage = 2,
    kExitStopped = 3,
    kExitNoResponse = 4,
};

int exitCodeOf(DownloadOutcome outcome);

// The package's contents under the keys of --info --json.
QJsonObject packageInfoJson(const ProgramPackage &package);
// The same as lines of text.
QString packageInfoText(const ProgramPackage &package);

// Items from "program,comments,..."; nullopt (and `error`) for an unknown name.
std::optional<DownloadItems> parseItems(const QString &list, QString *error);

int runInfo(const QString &path, bool json);

struct DownloadRequest {
    QString file;
    int port = 0;
    std::optional<int> station;
    std::optional<int> baudRate;
    std::optional<QString> items;
    bool yes = false;
};

int runDownload(const DownloadRequest &request);

} // namespace progload
