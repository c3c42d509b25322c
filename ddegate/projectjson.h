#pragma once

// The text form of a project, for scripts and version control:
//   project  name, description, channels
//   channel  name, description, type ("C"/"M"/"N"), mode, dataBits, parity, stopBits
//            (one-character strings as in the record), baud (number), connection,
//            connection2, stations
//   station  name, description, number, items
//   item     name, address, format, size, priority (one-character strings)
// Export then import gives the same file bytes, with connected flags written as 0.

#include "ddegate/project.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace ddegate {

QByteArray projectToJson(const ProjectRecord &project);

// Whether a project path names the JSON form: its name ends in ".json" (any case).
bool isJsonProjectPath(const QString &path);

struct JsonImport {
    std::optional<ProjectRecord> project;
    QString error; // set when project is empty
};

// Parses and checks: malformed JSON, a missing or mistyped key, a character outside its
// choices and the rules the edit dialogs keep (a name is empty: 1035; a name used twice:
// 1033; a connection used twice: 1034; a station number used twice: 1036; D as a bit: 1200;
// more channels, stations or items than the item key holds) are refused with the dialog's
// message and where it was found.
JsonImport projectFromJson(const QByteArray &json);

// The rules alone, for a project made in any other way; the message of the first broken one.
std::optional<QString> checkProject(const ProjectRecord &project);

} // namespace ddegate
