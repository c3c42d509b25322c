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
// (both as warnings); a newer-layout file with the wrong signature fails without a message
// (`failure` tells the caller which it was). A package that reads but holds an item that
// cannot be sent as it is (a password or second-port character no frame carries, a data bank
// in part pages) loads, with one warning per refused item.
std::optional<ProgramPackage> loadPackageFile(const QString &path, ReadFailure *failure = nullptr);

// The warnings for the items of `package` that are refused; empty when none is.
QStringList refusedItemTexts(const ProgramPackage &package);

} // namespace progload
