#pragma once

// netbridge's string table, shared by the window and the headless mode.

#include "platform/stringtable.h"

namespace netbridge {

enum TextId : int {
    kTextCaption = 1000,
    kTextTest = 1003,
    kTextConnect = 1006,
    kTextComTestOk = 1011,
    kTextComTestFail = 1012,
    kTextUserClose = 1013,
    kTextUserConnected = 1014,
    kTextVirtualServer = 1024,
    kTextReadUpTo64 = 1031,
    kTextCloseWhileConnected = 1032,
    kTextUnpredictableError = 1033,
};

const platform::StringTable &texts();

// The text of `id` in the current language.
QString text(TextId id);

} // namespace netbridge
