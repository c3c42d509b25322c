#pragma once

// The component's own texts: messages 101 to 105 in English, Traditional and Simplified
// Chinese, and the title of its message boxes.

#include "platform/stringtable.h"

#include <QString>

namespace plclink {

enum MessageId {
    kMsgBadPort = 101,      // "COM Port doesn't open or COM Port is 1~16!"
    kMsgConnectFirst = 102, // "Connect() first!"
    kMsgOpenFailed = 103,   // "Open COM Port fail!"
    kMsgNoStation = 104,    // "No the Station Number!"
    kMsgOutOfImage = 105,   // an address outside the device image
    kMsgBadLength = 106,    // a length other than 1, 2 or 4
};

const platform::StringTable &componentTexts();

// The text of `id` in the current language.
QString componentText(int id);

// Title of the component's message boxes.
QString componentTitle();

} // namespace plclink
