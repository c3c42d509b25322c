/*
 * Draws the five channel status pixmaps with QPainter and hands out shared copies. statusIcon
 * builds all five once, on its first call, into a function-local static array in the order Quiet,
 * Sent, Received, SentReceived, Down. The state's integer value minus one picks the entry, and any
 * value outside that range gives the Down icon.
 */
#include "statusicons.h"

#include <QPainter>

#include <array>

namespace netbridge {

namespace {

constexpr int kWidth = 30;
constexpr int kHeight = 16;

QPixmap draw(IconState state)
{
    const bool down = state == IconState::Down;
    const bool sent = state == IconState::Sent || state == IconState::SentReceived;
    const bool received = state == IconState::Received || state == IconState::SentReceived;

    QPixmap pixmap(kWidth, kHeight);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(60, 60, 60), 1));
    p.setBrush(QColor(235, 235, 235));
    // The half-pixel offset centres the 1-pixel pen on pixel rows, so the border is drawn sharp.
    p.drawRoundedRect(QRectF(0.5, 0.5, kWidth - 1, kHeight - 1), 3, 3);

    // The unlit colour is grey when the channel is down and dark green otherwise. The send lamp
    // lights orange and the receive lamp bright green.
    const QColor off = down ? QColor(170, 170, 170) : QColor(40, 120, 40);
    const QColor sendLit(255, 170, 0);
    const QColor receiveLit(80, 220, 40);
    p.setPen(QPen(QColor(30, 30, 30), 1));
    p.setBrush(sent ? sendLit : off);
    p.drawEllipse(QRectF(4, 3, 10, 10));
    p.setBrush(received ? receiveLit : off);
    p.drawEllipse(QRectF(16, 3, 10, 10));
    if (down) {
        p.setPen(QPen(QColor(210, 30, 30), 2.5));
        p.drawLine(QPointF(5, kHeight - 3), QPointF(kWidth - 5, 3));
    }
    return pixmap;
}

} // namespace

const QPixmap &statusIcon(IconState state)
{
    static const std::array<QPixmap, 5> icons{draw(IconState::Quiet), draw(IconState::Sent),
                                              draw(IconState::Received),
                                              draw(IconState::SentReceived),
                                              draw(IconState::Down)};
    const int index = static_cast<int>(state) - 1;
    // Index 4 is the Down icon, so a state outside the five listed draws as down.
    return icons[static_cast<std::size_t>(index >= 0 && index < 5 ? index : 4)];
}

} // namespace netbridge
