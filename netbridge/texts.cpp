/*
 * Builds netbridge's string table once and looks texts up in it by id.
 */
#include "texts.h"

namespace netbridge {

const platform::StringTable &texts()
{
    // The function-local static is built on the first call and shared by every later caller. Each
    // row is an id from texts.h followed by three texts for it, one per language the table offers.
    static const platform::StringTable table{
        {kTextCaption, "netbridge", "netbridge", "netbridge"},
        {kTextTest, "&Test", "測試(&T)", "测试(&T)"},
        {kTextConnect, "&Connect", "連線(&C)", "联机(&C)"},
        {kTextComTestOk, "COM Port testing is OK!", "串序通訊埠測試正常!", "串序通讯端口测试正常!"},
        {kTextComTestFail, "COM Port testing is Fail!", "串序通訊埠測試失敗!",
         "串序通讯端口测试失败!"},
        {kTextUserClose, "User Close", "用戶關閉", "用户关闭"},
        {kTextUserConnected, "User Connected", "用戶已連線", "用户已联机"},
        {kTextVirtualServer,
         "Virtual Server can be set in the default gateway for Internet connection!",
         "可在預設閘道器上設虛擬伺服器供Internet連線!",
         "可在预设网关器上设虚拟服务器供Internet联机!"},
        {kTextReadUpTo64, "Error: Read up to 64 components!", "錯誤: 最多讀取64個元件!",
         "错误: 最多读取64个组件!"},
        {kTextCloseWhileConnected, "Connecting, you sure want to close?", "連線中, 您確定要關閉嗎?",
         "联机中, 您确定要关闭吗?"},
        {kTextUnpredictableError, "Unpredictable Error!", "非預期的錯誤", "非预期的错误"},
    };
    return table;
}

QString text(TextId id)
{
    // The table picks which of the row's texts to return; text() only forwards the id.
    return texts().text(id);
}

} // namespace netbridge
