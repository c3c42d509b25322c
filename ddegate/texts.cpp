/*
 * Holds ddegate's messages in three languages and looks them up by id. Each row of the table pairs
 * a TextId with its English, traditional Chinese and simplified Chinese text. texts() builds the
 * table once, and text() reads one entry from it in the current language.
 */
#include "ddegate/texts.h"

namespace ddegate {

const platform::StringTable &texts()
{
    // A function-local static, built on the first call and shared by every later call, so the rows
    // are set up only once. Placeholders keep their meaning across the three columns even where
    // their order in the sentence differs: the Chinese item-key message puts %2 before %1.
    // kTextOpenFailed puts the reason (%2) first and the file (%1) in parentheses in every
    // language.
    static const platform::StringTable table{
        {kTextFileFilter, "DDE File(*.DDE)|*.DDE|All File(*.*)|*.*",
         "DDE 檔案(*.DDE)|*.DDE|所有檔(*.*)|*.*", "DDE 档案(*.DDE)|*.DDE|所有档(*.*)|*.*"},
        {kTextOpening, "Opening File, please wait...", "正在開啟檔案,請稍候...",
         "正在开启档案,请稍候..."},
        {kTextFileExists, "File exists. Do you want to replace it?", "檔案已經存在,要取代嗎?",
         "档案已经存在,要取代吗?"},
        {kTextNameUsed, "Name is used!", "名稱已被使用!", "名称已被使用!"},
        {kTextComPortUsed, "Com Port is used!", "通訊埠已被使用!", "通讯端口已被使用!"},
        {kTextNameNull, "Name is null!", "名稱不能空白!", "名称不能空白!"},
        {kTextStationNumberUsed, "Station Number is used!", "站號已被使用!", "站号已被使用!"},
        {kTextFileChanged, "File is changed. Do you save?", "檔案已經變更,要存檔嗎?",
         "档案已经变更,要存档吗?"},
        {kTextNotDdeFile, "Not DDE File format!", "非DDE檔案格式!", "非DDE档案格式!"},
        {kTextNoBitOfD, "Component D is no bit value!", "元件 D 沒有位元值的型式!",
         "组件 D 没有位元值的型式!"},
        {kTextAddItemError, "AddItem occurs a error!", "AddItem 發生錯誤!", "AddItem 发生错误!"},
        {kTextTooManyChannels, "At most 15 channels fit in a project!", "一個專案最多 15 個通道!",
         "一个专案最多 15 个通道!"},
        {kTextTooManyStations, "At most 255 stations fit in a channel!", "一個通道最多 255 個站!",
         "一个通道最多 255 个站!"},
        {kTextTooManyItems, "At most 32767 items fit in a station!", "一個站最多 32767 個元件!",
         "一个站最多 32767 个组件!"},
        {kTextFileDamaged, "The file is damaged: its content breaks off at byte %1!",
         "檔案已損壞: 內容在第 %1 位元組中斷!", "档案已损坏: 内容在第 %1 字节中断!"},
        {kTextSaveFailed, "The project could not be saved: %1", "無法儲存專案: %1",
         "无法储存专案: %1"},
        {kTextLibraryMissing, "Cannot load %1: %2", "無法載入 %1: %2", "无法加载 %1: %2"},
        {kTextComponentFailed, "The component plclink.commPlcCB could not be created: %1",
         "無法建立元件 plclink.commPlcCB: %1", "无法建立组件 plclink.commPlcCB: %1"},
        {kTextItemKeyTooLarge, "Item %1 of %2 cannot be watched: its key does not fit!",
         "%2 的元件 %1 無法監看: 索引超出範圍!", "%2 的组件 %1 无法监看: 索引超出范围!"},
        {kTextOpenFailed, "%2 (%1)", "%2 (%1)", "%2 (%1)"},
    };
    return table;
}

// Shorthand used across the program for asking the shared table for one id.
QString text(TextId id)
{
    return texts().text(id);
}

} // namespace ddegate
