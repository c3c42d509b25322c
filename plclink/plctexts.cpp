/*
 * Keeps the component's message texts in one table, each id with its English, Traditional Chinese
 * and Simplified Chinese text; componentText looks an id up there, and componentTitle gives the
 * fixed title for message boxes.
 */
#include "plclink/plctexts.h"

namespace plclink {

const platform::StringTable &componentTexts()
{
    // A function-local static: it is built on the first call, and every later call returns that
    // same table.
    static const platform::StringTable table{
        {kMsgBadPort, "COM Port doesn't open or COM Port is 1~16!",
         "通訊埠未開啟或通訊埠範圍為: 1 ~ 16", "通讯端口未开启或通讯端口范围为: 1 ~ 16"},
        {kMsgConnectFirst, "Connect() first!", "未下 Connect() 命令!", "未下 Connect() 命令!"},
        {kMsgOpenFailed, "Open COM Port fail!", "通訊埠無法開啟!", "通讯端口无法开启!"},
        {kMsgNoStation, "No the Station Number!", "無此站號!", "无此站号!"},
        {kMsgOutOfImage, "The address is outside the PLC memory image!",
         "位址超出 PLC 記憶體範圍!", "地址超出 PLC 内存范围!"},
        {kMsgBadLength, "The length must be 1, 2 or 4 bytes!", "長度須為 1、2 或 4 個位元組!",
         "长度须为 1、2 或 4 个字节!"},
    };
    return table;
}

QString componentText(int id)
{
    return componentTexts().text(id);
}

QString componentTitle()
{
    return QStringLiteral("plclink");
}

} // namespace plclink
