#pragma once

// modcfg's string table: the engine's and the command line's texts.

#include "platform/stringtable.h"

namespace modcfg::texts {

enum Id : int {
    WrongPassword = 1,
    DataNotEnough,
    ErrorPrefix,
    RemoteNoResponse,
    NotSupportCommand,
    NoResponse,
    ReceiveDataWrong,
    SendFailed,
    WrongFileFormat,
    HostNameUsed,
    HostNameRule,
    PasswordChanged,
    SerialHint,
    IcmpUnavailable,
    IcmpSendFailed,
    FileOpenFailed,
};

const platform::StringTable &table();
QString text(Id id);

} // namespace modcfg::texts
