#pragma once

// Opening a package file: reads it and shows why when it cannot be read.

#include "progload/package.h"

#include <QString>

#include <optional>

namespace progload {

// Files larger than this cannot be packages; only this much of a file is read.
inline constexpr qint64 kMaxPackageFileSize = 16 * 1024 * 1024;

// The package in the file at `path`. When the file does not open, shows its failure
// description + " (" + path + ")"; when its content is unreadable, "Wrong File Content!"
// (both as warnings); a newer-layout file with the wrong signature fails silently.
std::optional<ProgramPackage> loadPackageFile(const QString &path);

} // namespace progload
