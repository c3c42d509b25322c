#pragma once

// The images of the project tree, drawn here so the tree needs no image files: "Open"
// (a project), "Channel", "Station", "Connect" (a connected station), "Disconnect".

#include <QIcon>
#include <QString>

namespace ddegate {

enum class NodeImage { Open, Channel, Station, Connect, Disconnect };

const QIcon &nodeImage(NodeImage image);
// The program's icon: the tray and the window.
const QIcon &programIcon();

} // namespace ddegate
