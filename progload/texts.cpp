/*
 * Holds every user-interface text of progload in one table and gives it out by TextId. Each row
 * pairs an id with its English, traditional Chinese and simplified Chinese text, and
 * texts().text(id) returns the one for the current language. The windows, the download and the
 * command line take their strings from here, so wording changes in this one place. In the texts, a
 * single '&' marks the keyboard mnemonic of a Qt menu item or button, and '&&' shows a literal
 * ampersand.
 */
#include "progload/texts.h"

namespace progload {

// Returns the one shared table. The function-local static is built on the first call, C++ makes
// that first build safe even when two threads reach it together, and the table then lives until
// the program exits.
const platform::StringTable &texts()
{
    // Each row gives the TextId and then one text per language, in the same language order on
    // every row. The ids are the enum's fixed numbers and leave gaps (102, 103, 105, ...), so rows
    // are keyed by id, not by their position. kTextDataBankPages ends in ': ' because the content
    // list appends the page range directly after it.
    static const platform::StringTable table{
        {kTextCaption, "progload", "progload", "progload"},
        {kTextOk, "&OK", "確定(&O)", "确定(&O)"},
        {kTextDownload, "&Download", "下載(&D)", "下载(&D)"},
        {kTextStationNumber, "Station Number", "站號", "站号"},
        {kTextPassword, "Password", "密碼", "密码"},
        {kTextProgramAndFileRegister, "PLC Program && File Register", "PLC 程式 && 檔案暫存器",
         "PLC 程序 && 文件寄存器"},
        {kTextNickname, "Component Nickname", "元件別名", "元件别名"},
        {kTextComments, "Program Commnets", "程式註解", "程序注释"},
        {kTextHoldArea, "Hold Area", "停電保持區", "停电保持区"},
        {kTextCalendar, "Setting Real Time Clock (Using PC's Time)", "設定即時時鐘 (使用電腦時間)",
         "设定实时时钟 (使用计算机时间)"},
        {kTextDataBankPages, "Data Bank (Page): ", "資料庫 (頁): ", "数据库 (页): "},
        {kTextCom2, "2nd COM Port (CP2) Setting ", "第二通訊埠 (CP2) 設定 ",
         "第二通讯端口 (CP2) 设定 "},
        {kTextApplication, "Application:", "應用:", "应用:"},
        {kTextComPort, "COM Port", "通訊埠", "通讯端口"},
        {kTextMenuComPort, "COM Port &Setting", "通訊埠設定(&S)", "通讯端口设定(&S)"},
        {kTextMenuContentList, "Content &List", "內容清單(&L)", "内容清单(&L)"},
        {kTextPlcType, "PLC Type:", "PLC 型號:", "PLC 型号:"},
        {kTextComPortCaption, "COM Port Setting", "通訊埠設定", "通讯端口设定"},
        {kTextContentListCaption, "Content List", "內容清單", "内容清单"},
        {kTextBaudRate, "Baud Rate:", "鮑率:", "波特率:"},
        {kTextOpenFile, "Open File", "開啟檔案", "打开文件"},
        {kTextDisableUpload, "Disable Upload", "禁止上載", "禁止上载"},
        {kTextInitNote, "* Initialize PLC before download.", "* 下載前先將 PLC 初始化。",
         "* 下载前先将 PLC 初始化。"},
        {kTextWaiting, "Waiting..", "請稍候..", "请稍候.."},
        {kTextScanning, "Scanning COM Port..", "掃描通訊埠..", "扫描通讯端口.."},
        {kTextWrongContent, "Wrong File Content!", "錯誤的檔案內容!", "错误的文件内容!"},
        {kTextNoResponse,
         "PLC is no response! Please check PLC power, connector or Station Number!",
         "PLC 沒有回應! 請檢查 PLC 電源、接頭或站號!",
         "PLC 没有响应! 请检查 PLC 电源、接头或站号!"},
        {kTextDifferentType, "Different PLC Type!", "PLC 型號不同!", "PLC 型号不同!"},
        {kTextNotCapable, "The capabilities of this PLC is not enough!", "此 PLC 的功能不足!",
         "此 PLC 的功能不足!"},
        {kTextVersionDiffers, "PLC Version is different. Do you want to Continue?",
         "PLC 版本不同, 要繼續嗎?", "PLC 版本不同, 要继续吗?"},
        {kTextNoUploadUnsupported,
         "The PLC doesn't support the Disable upload. Do you sure to download?",
         "此 PLC 不支援禁止上載, 確定要下載嗎?", "此 PLC 不支持禁止上载, 确定要下载吗?"},
        {kTextStopRunning, "Do you stop PLC running then Download the program?",
         "要停止 PLC 運轉再下載程式嗎?", "要停止 PLC 运转再下载程序吗?"},
        {kTextOverMemory, "Over PLC memory Size!", "超過 PLC 記憶體容量!", "超过 PLC 内存容量!"},
        {kTextCompleted, "Completed!", "完成!", "完成!"},
        {kTextReadingStatus, "Reading the status of PLC...", "讀取 PLC 狀態中...",
         "读取 PLC 状态中..."},
        {kTextDownloadingProgram, "Downloading Program ", "下載程式 ", "下载程序 "},
        {kTextDownloadingNickname, "Downloading Component Nickname ", "下載元件別名 ",
         "下载元件别名 "},
        {kTextDownloadingComments, "Downloading Program Comments ", "下載程式註解 ",
         "下载程序注释 "},
        {kTextDownloadingFileRegister, "Downloading Content of File Register ",
         "下載檔案暫存器內容 ", "下载文件寄存器内容 "},
        {kTextDownloadingAttributes, "Downloading Attribute of File Register ",
         "下載檔案暫存器屬性 ", "下载文件寄存器属性 "},
        {kTextDownloadingHoldArea, "Downloading Hold Area ", "下載停電保持區 ", "下载停电保持区 "},
        {kTextDownloadingDataBank, "Downloading Data Bank ", "下載資料庫 ", "下载数据库 "},
        {kTextSetupIoModule, "Setup I/O Module", "設定 I/O 模組", "设定 I/O 模块"},
        {kTextPlcVersion, "PLC Ver:", "PLC 版本:", "PLC 版本:"},
        {kTextMenuOpen, "&Open", "開啟(&O)", "打开(&O)"},
        {kTextMenuFile, "&File", "檔案(&F)", "文件(&F)"},
        {kTextNotCompleted, "Not completed!", "未完成!", "未完成!"},
        {kTextIoDiffers, "The I/O module table read back differs from the package!",
         "讀回的 I/O 模組表與檔案不同!", "读回的 I/O 模块表与文件不同!"},
        {kTextSteps, "Steps", "步", "步"},
    };
    // A reference to the static, so callers never copy the table.
    return table;
}

// Shortcut for texts().text(id), which the windows use instead of the table itself.
QString text(TextId id)
{
    return texts().text(id);
}

} // namespace progload
