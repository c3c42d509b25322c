#pragma once

// The five status icons of a channel (ImageList1): two lamps, send on the left and receive on
// the right, lit while that direction saw traffic in the last tick; grey with a red bar while
// the channel is down. Drawn, so no image files travel with the program.

#include "netbridge/gatewayengine.h"

#include <QPixmap>

namespace netbridge {

// The icon of `state`; needs a QGuiApplication. Drawn once, then shared.
const QPixmap &statusIcon(IconState state);

} // namespace netbridge
