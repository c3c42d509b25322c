#pragma once

// Captions from the string table with their keyboard accelerators: in English the key's
// letter in the text is marked ("&Open..."), which Qt shows better than a suffix; where the
// text lacks the letter (Chinese), the key follows in parentheses ("開啟(&O)...").

#include "ddegate/texts.h"

#include <QString>

namespace ddegate {

QString caption(TextId id, QChar key = {}, bool dots = false);
// "Name:" and the like, for the labels of the dialogs.
QString label(TextId id);

// The file dialogs' filter of message 1030 ("desc|pattern|desc|pattern") in Qt's form:
// "DDE File (*.DDE *.dde);;All File (*)".
QString fileDialogFilter(const QString &text);

} // namespace ddegate
