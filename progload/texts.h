#pragma once

// progload's string table, shared by the windows, the download and the command line.

#include "platform/stringtable.h"

namespace progload {

enum TextId : int {
    kTextCaption = 102,
    kTextOk = 103,
    kTextDownload = 105,
    kTextStationNumber = 110,
    kTextPassword = 111,
    kTextProgramAndFileRegister = 112,
    kTextNickname = 114,
    kTextComments = 115,
    kTextHoldArea = 116,
    kTextCalendar = 117,
    kTextDataBankPages = 118,
    kTextCom2 = 119,
    kTextApplication = 122,
    kTextComPort = 123,
    kTextMenuComPort = 124,
    kTextMenuContentList = 125,
    kTextPlcType = 126,
    kTextComPortCaption = 127,
    kTextContentListCaption = 128,
    kTextBaudRate = 129,
    kTextOpenFile = 201,
    kTextDisableUpload = 223,
    kTextInitNote = 354,
    kTextWaiting = 356,
    kTextScanning = 357,
    // Messages of the reader and the download.
    kTextWrongContent = 400,
    kTextNoResponse = 401,
    kTextDifferentType = 402,
    kTextNotCapable = 403,
    kTextVersionDiffers = 404,
    kTextNoUploadUnsupported = 405,
    kTextStopRunning = 406,
    kTextOverMemory = 407,
    kTextCompleted = 408,
    kTextReadingStatus = 409,
    kTextDownloadingProgram = 410,
    kTextDownloadingNickname = 411,
    kTextDownloadingComments = 412,
    kTextDownloadingFileRegister = 413,
    kTextDownloadingAttributes = 414,
    kTextDownloadingHoldArea = 415,
    kTextDownloadingDataBank = 416,
    kTextSetupIoModule = 417,
    kTextPlcVersion = 418,
    kTextMenuOpen = 419,
    kTextMenuFile = 420,
    kTextNotCompleted = 421,
    kTextIoDiffers = 422,
    kTextSteps = 423,
    // %1 the command and its request data, %2 the reply's data, %3 the digits that belong there.
    kTextUnusableReply = 424,
    // %1 the position of the character.
    kTextPasswordUnsendable = 425,
    // %1 the position of the character, %2 its code.
    kTextCom2Unsendable = 426,
    // %1 .. %2 the bytes carried.
    kTextDataBankPartialPage = 427,
    kTextPortOpenFailed = 428,
};

const platform::StringTable &texts();

// The text of `id` in the current language.
QString text(TextId id);

} // namespace progload
