#pragma once

// The windows' texts in English, Traditional and Simplified Chinese, looked up by their
// English text; the language follows the locale (platform::currentLanguage).

#include <QString>

class QWidget;

namespace modcfg {

QString ui(const char *english);
// "Arial" where the platform has it, else the desktop's font; the window keeps its size.
void applyWindowFont(QWidget *widget);

} // namespace modcfg
