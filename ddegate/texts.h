/*
 * Declares the ids of the messages the program shows and the accessors for their texts. TextId
 * values are fixed numbers, not a running count. The 1000s to 1200s name the window's and edit
 * dialogs' texts, and the 1300s name this build's own checks. Other code refers to some of these
 * messages by their number.
 */
#pragma once

// ddegate's string table, shared by the engine, the headless service and the window.

#include "platform/stringtable.h"

namespace ddegate {

// The caption used for the program; unlike the table's texts, it is the same in every language.
inline constexpr char kCaption[] = "Oltan DDE Server";

// The ids are plain ints and are neither contiguous nor sorted (kTextTrayNotice 1202 sits before
// 1030), so code must not step through them or size arrays by them. Changing a value breaks every
// place that names a message by its number, such as the edit rules refused with 1033 to 1036 and
// 1200.
enum TextId : int {
    // Names of formats, columns, labels, menus (the window and its dialogs).
    kTextDecimal = 1000,
    kTextHexadecimal = 1001,
    kTextBit = 1003,
    kTextRealNumber = 1005,
    kTextDecimal32 = 1007,
    kTextHexadecimal32 = 1008,
    kTextVersion = 1010,
    kTextLegalNotice = 1012,
    kTextOk = 1020,
    kTextCancel = 1021,
    kTextStatusConnect = 1040,
    kTextStatusDisconnect = 1041,
    kTextTypeCom = 1042,
    kTextTypeModem = 1043,
    kTextTypeTcpip = 1044,
    kTextName = 1050,
    kTextValue = 1052,
    kTextParameter = 1053,
    kTextStatus = 1054,
    kTextDescription = 1055,
    kTextStationNumber = 1056,
    kTextFormat = 1057,
    kTextAddress = 1058,
    kTextPriority = 1060,
    kTextHigh = 1061,
    kTextMiddle = 1062,
    kTextLow = 1063,
    kTextConnectType = 1070,
    kTextBaudRate = 1071,
    kTextMode = 1075,
    kTextDataBits = 1076,
    kTextParity = 1077,
    kTextParityNone = 1078,
    kTextParityOdd = 1079,
    kTextParityEven = 1080,
    kTextStopBits = 1081,
    kTextMenuFile = 1100,
    kTextMenuOpen = 1101,
    kTextMenuSave = 1102,
    kTextMenuExit = 1103,
    kTextMenuProject = 1104,
    kTextMenuConnect = 1105,
    kTextMenuDisconnect = 1106,
    kTextMenuChannelAdd = 1107,
    kTextMenuChannelEdit = 1108,
    kTextMenuChannelDel = 1109,
    kTextMenuStationAdd = 1110,
    kTextMenuStationEdit = 1111,
    kTextMenuStationDel = 1112,
    kTextMenuItemAdd = 1113,
    kTextMenuItemEdit = 1114,
    kTextMenuItemDel = 1115,
    kTextMenuOptional = 1116,
    kTextMenuAutoOpen = 1117,
    kTextMenuHelp = 1118,
    kTextMenuAbout = 1119,
    kTextMenuClose = 1120,
    kTextMenuProjectEdit = 1121,
    kTextMenuSaveAs = 1122,
    kTextMenuShellOpen = 1123,
    kTextTrayNotice = 1202,
    // fileDialogFilter turns this text into Qt's filter form.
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
    kTextStationNumberRange = 1309,
    kTextDelete = 1310,
    kTextRead = 1311,
    kTextAskDeleteStation = 1312, // %1 station
    kTextAskDeleteChannel = 1313, // %1 channel
    kTextOverflow = 1314,
    kTextFileTooLarge = 1315, // %1 megabytes
    kTextNoSuchDevice = 1316,
};

// Returns the same table object on every call.
const platform::StringTable &texts();

// The text of `id` in the current language.
QString text(TextId id);

} // namespace ddegate
