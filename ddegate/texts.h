#pragma once

// ddegate's string table, shared by the engine, the headless service and the window.

#include "platform/stringtable.h"

namespace ddegate {

inline constexpr char kCaption[] = "Oltan DDE Server";

enum TextId : int {
    kTextFileFilter = 1030,     // "DDE File(*.DDE)|*.DDE|All File(*.*)|*.*"
    kTextOpening = 1031,
    kTextFileExists = 1032,
    kTextNameUsed = 1033,
    kTextComPortUsed = 1034,
    kTextNameNull = 1035,
    kTextStationNumberUsed = 1036,
    kTextFileChanged = 1037,
    kTextNotDdeFile = 1038,
    kTextNoBitOfD = 1200,
    kTextAddItemError = 1201,
    // Texts of this build's own checks.
    kTextTooManyChannels = 1300,
    kTextTooManyStations = 1301,
    kTextTooManyItems = 1302,
    kTextFileDamaged = 1303,    // %1 byte offset
    kTextSaveFailed = 1304,     // %1 reason
    kTextLibraryMissing = 1305, // %1 library, %2 reason
    kTextComponentFailed = 1306, // %1 reason
    kTextItemKeyTooLarge = 1307, // %1 item, %2 topic
    kTextOpenFailed = 1308,     // %1 file, %2 reason
};

const platform::StringTable &texts();

// The text of `id` in the current language.
QString text(TextId id);

} // namespace ddegate
