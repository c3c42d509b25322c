#pragma once

// The project file (".DDE"): "Area_DDE", 8 reserved bytes, then the project, its channels,
// stations and items as counted texts, single characters and little-endian integers.
//
// A counted text is a 16-bit length and that many bytes of the code page; an optional text has
// its bytes only when the length is above 0. Lengths count bytes, so texts of characters that
// take two bytes (Big5, GBK) read back in step; files of single-byte texts are unchanged by
// this. Only live records are written, in slot order, so a written file has no holes.

#include "ddegate/codepage.h"
#include "ddegate/project.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <optional>

namespace ddegate {

inline constexpr char kFileSignature[] = "Area_DDE";

enum class ReadStatus {
    Loaded,     // a project was read
    Empty,      // a file of no content (first byte 0): nothing to load, not an error
    NotProject, // does not begin with the signature
    Damaged,    // begins with the signature but its content breaks off or is malformed
};

struct ReadResult {
    ReadStatus status = ReadStatus::Empty;
    ProjectRecord project; // set when Loaded
    qsizetype errorOffset = 0; // where a damaged file went wrong
};

// Reads a whole file's bytes. Stations come back not connected; items of size "L" have
// length 4; handles, keys and values are 0.
ReadResult readProjectBytes(const QByteArray &bytes, const CodePage &codePage);

struct WriteResult {
    QByteArray bytes;
    QString error; // empty on success; else names the text that cannot be written
    bool ok() const { return error.isEmpty(); }
};

// The file's bytes for `project`: live records only, connected flags as they stand (pass a
// project whose flags are 0 for a saved file that reads back disconnected).
WriteResult writeProjectBytes(const ProjectRecord &project, const CodePage &codePage);

// Project and JSON files are never near this; reading more would only exhaust the memory
// (a device such as /dev/zero never ends).
inline constexpr qint64 kMaxFileSize = 16 * 1024 * 1024;

// All of an opened file, stdin included, when it holds at most kMaxFileSize bytes; else
// nullopt with `*error` set (a read error, or the file is too large).
std::optional<QByteArray> readBounded(QIODevice &file, QString *error);

// Why the file at `path` cannot be read whole: larger than kMaxFileSize, or no regular file
// (a device or a pipe never ends); nullopt when it can, or when there is no file.
std::optional<QString> unreadableFile(const QString &path);

// Writes atomically (QSaveFile): on any failure the old file stays whole. Returns an empty
// text on success, else the reason.
QString saveProjectFile(const QString &path, const QByteArray &bytes);

} // namespace ddegate
