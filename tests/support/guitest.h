#pragma once

// Helpers of window tests: windows render to PNG under the build tree so a reviewer can look
// at them, and modal boxes never block (platform::CapturedMessages answers them).

#include <QString>

class QWidget;

namespace guitest {

// Folder of the rendered windows: <build>/screenshots.
QString screenshotDir();

// Shows the widget offscreen, lets it lay out, and saves it as <screenshotDir>/<name>.png.
// Returns the file's path, empty when it could not be written.
QString renderToPng(QWidget *widget, const QString &name);

} // namespace guitest
