#include "guitest.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QWidget>

namespace guitest {

QString screenshotDir()
{
    return QStringLiteral(OLTAN_SCREENSHOT_DIR);
}

QString renderToPng(QWidget *widget, const QString &name)
{
    QDir().mkpath(screenshotDir());
    if (!widget->isVisible())
        widget->show();
    QApplication::processEvents();
    const QString path = screenshotDir() + '/' + name + ".png";
    return widget->grab().save(path, "PNG") ? path : QString();
}

} // namespace guitest
