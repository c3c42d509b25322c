/*
 * Draws the project-tree images and the program icon with QPainter onto transparent pixmaps, so no
 * image files are needed. Each icon is built once, on first use, into a function-local static, and
 * later calls return references to the same objects. The tree images are 16 pixels square; the
 * program icon is 32.
 */
#include "nodeimages.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <array>

namespace ddegate {

namespace {

constexpr int kSize = 16;

QPixmap canvas()
{
    QPixmap pixmap(kSize, kSize);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

QPixmap drawProject()
{
    QPixmap pm = canvas();
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(150, 110, 20), 1));
    p.setBrush(QColor(240, 200, 80));
    // The half-pixel offsets put each 1-pixel pen line on pixel centres, so antialiasing keeps the
    // edges sharp.
    p.drawRect(QRectF(1.5, 4.5, 13, 9));
    p.drawRect(QRectF(1.5, 2.5, 5, 2));
    return pm;
}

QPixmap drawChannel()
{
    QPixmap pm = canvas();
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(40, 40, 40), 1));
    p.setBrush(QColor(120, 150, 200));
    p.drawRoundedRect(QRectF(2.5, 5.5, 11, 6), 2, 2);
    p.setPen(QPen(QColor(40, 40, 40), 1.5));
    for (int x : {5, 8, 11})
        p.drawPoint(QPointF(x, 8.5));
    p.drawLine(QPointF(8, 1), QPointF(8, 5));
    p.drawLine(QPointF(8, 12), QPointF(8, 15));
    return pm;
}

QPixmap drawStation(const QColor &lamp)
{
    QPixmap pm = canvas();
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(50, 50, 50), 1));
    p.setBrush(QColor(200, 200, 200));
    p.drawRect(QRectF(1.5, 2.5, 13, 11));
    p.setBrush(QColor(90, 90, 90));
    p.drawRect(QRectF(3.5, 4.5, 6, 3));
    // A default-constructed QColor is invalid, which gives the plain station with no lamp.
    if (lamp.isValid()) {
        p.setBrush(lamp);
        p.drawEllipse(QRectF(9.5, 8.5, 5, 5));
    }
    return pm;
}

} // namespace

const QIcon &nodeImage(NodeImage image)
{
    // The order must match NodeImage (Open, Channel, Station, Connect, Disconnect), because the
    // enum value is used directly as the index: Connect gets the green lamp and Disconnect the
    // red.
    static const std::array<QIcon, 5> icons{
        QIcon(drawProject()), QIcon(drawChannel()), QIcon(drawStation(QColor())),
        QIcon(drawStation(QColor(40, 200, 40))), QIcon(drawStation(QColor(220, 40, 40)))};
    return icons[static_cast<std::size_t>(image)];
}

const QIcon &programIcon()
{
    // The lambda runs once, on the first call.
    static const QIcon icon = [] {
        QPixmap pm(32, 32);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(30, 60, 120), 2));
        p.setBrush(QColor(70, 130, 210));
        p.drawRoundedRect(QRectF(2, 2, 28, 28), 5, 5);
        p.setPen(QPen(Qt::white, 1));
        QFont f = p.font();
        f.setBold(true);
        f.setPixelSize(11);
        p.setFont(f);
        p.drawText(QRectF(2, 2, 28, 28), Qt::AlignCenter, QStringLiteral("DDE"));
        return QIcon(pm);
    }();
    return icon;
}

} // namespace ddegate
