/*
 * Helpers for window tests: render a widget to a PNG in the screenshot folder, and type into a
 * line edit with simulated keys; both then run pending events.
 */
#include "guitest.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QTest>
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

void typeText(QLineEdit *edit, const QString &text, bool enter)
{
    edit->setFocus();
    edit->selectAll();
    // Typing an empty text clears nothing by itself, so any selected old text is removed with one
    // Delete key.
    if (text.isEmpty() && edit->hasSelectedText())
        QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
    if (enter)
        QTest::keyClick(edit, Qt::Key_Return);
    QApplication::processEvents();
}

} // namespace guitest
