#pragma once

// The loader's settings: "progload" / "Settings" keys "CommPort", "StationNum", "BaudRate",
// and what it reads of Rungsmith's own ("Rungsmith" / "Settings": "CommPort", "BaudRate").

#include "progload/downloader.h"

namespace progload {

inline constexpr char kAppName[] = "progload";
inline constexpr char kRungsmithAppName[] = "Rungsmith";
inline constexpr char kSection[] = "Settings";

// The port, station and baud rate at start: the loader's own port and station; Rungsmith's
// port when it has one set and it differs; Rungsmith's baud rate (19200 when unset).
LinkSettings readStartSettings();

// Saves port, baud rate and station under "progload" (OK in the COM port dialog).
void saveLinkSettings(const LinkSettings &settings);

} // namespace progload
