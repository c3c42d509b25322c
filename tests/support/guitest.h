#pragma once

// Helpers of window tests: windows render to PNG under the build tree so a reviewer can look
// at them, and modal boxes never block (platform::CapturedMessages answers them).

#include <QString>

class QLineEdit;
class QWidget;

namespace guitest {

// Folder of the rendered windows: <build>/screenshots.
QString screenshotDir();

// Shows the widget offscreen, lets it lay out, and saves it as <screenshotDir>/<name>.png.
// Returns the file's path, empty when it could not be written.
QString renderToPng(QWidget *widget, const QString &name);

// Replaces the text of `edit` by typing `text` key by key, as a user would, so every key's
// events and textChanged signals happen; with `enter` a Return key (code 13) follows.
// Lets events run.
void typeText(QLineEdit *edit, const QString &text, bool enter = false);

} // namespace guitest
