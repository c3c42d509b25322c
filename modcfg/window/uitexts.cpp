/*
 * Gives the windows' visible texts in the user's language and picks their font. ui() looks the
 * English text up in a fixed table built on first use and returns the Traditional or Simplified
 * Chinese entry according to platform::currentLanguage(). Any other language, and any text the
 * table lacks, gets the English back unchanged. applyWindowFont() acts only when the language is
 * English and the font database has Arial.
 */
#include "uitexts.h"

#include "platform/stringtable.h"

#include <QFontDatabase>
#include <QHash>
#include <QWidget>

namespace modcfg {

namespace {

// One table row holds the UTF-8 texts of the two Chinese variants; the English text is the hash
// key, so English needs no column of its own.
struct Translation {
    const char *traditional;
    const char *simplified;
};

const QHash<QString, Translation> &table()
{
    // A function-local static, built once on the first ui() call. Keys must match the callers'
    // English exactly, including '&' shortcut markers, colons and the "\r\n" inside the server
    // label, or the lookup misses and English is shown.
    static const QHash<QString, Translation> kTable{
        {"PX-ENET Configuration", {"PX-ENET 設定", "PX-ENET 设定"}},
        {"Connect Type", {"連線方式", "连线方式"}},
        {"RS-232", {"RS-232", "RS-232"}},
        {"Intranet", {"區域網路", "局域网"}},
        {"Internet", {"網際網路", "互联网"}},
        {"COM Port:", {"通訊埠：", "通讯端口："}},
        {"Remote IP:", {"遠端 IP：", "远端 IP："}},
        {"Module Name", {"模組名稱", "模块名称"}},
        {"IP Address", {"IP 位址", "IP 地址"}},
        {"Ethernet MAC Address", {"乙太網路 MAC 位址", "以太网 MAC 地址"}},
        {"Protocol", {"通訊協定", "通讯协议"}},
        {"Remark", {"備註", "备注"}},
        {"Version", {"版本", "版本"}},
        {"Read Data", {"讀取資料", "读取资料"}},
        {"e&Xit", {"結束(&X)", "结束(&X)"}},
        {"&Module", {"模組(&M)", "模块(&M)"}},
        {"Module &Setup...", {"模組設定(&S)...", "模块设定(&S)..."}},
        {"&Help...", {"說明(&H)...", "说明(&H)..."}},
        {"&About...", {"關於(&A)...", "关于(&A)..."}},
        {"About", {"關於", "关于"}},
        {"Auto", {"自動", "自动"}},
        {"10BASE-T", {"10BASE-T", "10BASE-T"}},
        {"Module Setup", {"模組設定", "模块设定"}},
        {"IP Setting", {"IP 設定", "IP 设定"}},
        {"Fixed IP for Server if operates by IP.",
         {"以 IP 運作的伺服器請使用固定 IP。", "以 IP 运作的服务器请使用固定 IP。"}},
        {"Mode:", {"模式：", "模式："}},
        {"Port", {"埠號", "端口"}},
        {"Serial Baud Rate:", {"串列鮑率：", "串口波特率："}},
        {"Serial Parameters:", {"串列參數：", "串口参数："}},
        {"Remark:", {"備註：", "备注："}},
        {"Allow Internet Configuration", {"允許經網際網路設定", "允许经互联网设定"}},
        {"&OK", {"確定(&O)", "确定(&O)"}},
        {"&Cancel", {"取消(&C)", "取消(&C)"}},
        {"Default", {"預設值", "默认值"}},
        {"&File", {"檔案(&F)", "档案(&F)"}},
        {"&Open...", {"開啟(&O)...", "打开(&O)..."}},
        {"&Save...", {"儲存(&S)...", "保存(&S)..."}},
        {"&Password...", {"密碼(&P)...", "密码(&P)..."}},
        {"Test", {"測試", "测试"}},
        {"Obtain an IP address automatically", {"自動取得 IP 位址", "自动获得 IP 地址"}},
        {"Use the following IP address:", {"使用下列的 IP 位址：", "使用下面的 IP 地址："}},
        {"IP address:", {"IP 位址：", "IP 地址："}},
        {"Subnet mask:", {"子網路遮罩：", "子网掩码："}},
        {"Default gateway:", {"預設閘道：", "默认网关："}},
        {"Mode Setup", {"模式設定", "模式设定"}},
        {"Server", {"伺服器", "服务器"}},
        {"Client", {"用戶端", "客户端"}},
        {"Open List Only", {"僅開放清單", "仅开放清单"}},
        {"Enable MyLink", {"啟用 MyLink", "启用 MyLink"}},
        {"MyLink Server IP:\r\n(Rungsmith)", {"MyLink 伺服器 IP：\r\n(Rungsmith)",
                                              "MyLink 服务器 IP：\r\n(Rungsmith)"}},
        {"IP", {"IP", "IP"}},
        {"Size", {"數量", "数量"}},
        {"Start #", {"起始站號", "起始站号"}},
        {"End #", {"結束站號", "结束站号"}},
        {"Open IP Edit", {"開放 IP 編輯", "开放 IP 编辑"}},
        {"Empty for delete", {"空白即刪除", "空白即删除"}},
        {"Remote Server (IP)", {"遠端伺服器 (IP)", "远端服务器 (IP)"}},
        {"Station Number", {"站號", "站号"}},
        {"Start:", {"起始：", "起始："}},
        {"End:", {"結束：", "结束："}},
        {"Password Input", {"輸入密碼", "输入密码"}},
        {"Password:", {"密碼：", "密码："}},
        {"Password", {"密碼", "密码"}},
        {"Old Password:", {"舊密碼：", "旧密码："}},
        {"New Password:", {"新密碼：", "新密码："}},
        {"Confirm Password:", {"確認密碼：", "确认密码："}},
        {"Use Blank to Clear Password", {"空白即清除密碼", "空白即清除密码"}},
        {"Get", {"讀取", "读取"}},
        {"Test OK!", {"測試成功！", "测试成功！"}},
        {"Test Fail!", {"測試失敗！", "测试失败！"}},
    };
    return kTable;
}

} // namespace

QString ui(const char *english)
{
    const QString key = QString::fromUtf8(english);
    // An unknown key is not an error: it returns the English at once, before the language is
    // asked, so a new text shows in English until a row is added for it.
    const auto it = table().constFind(key);
    if (it == table().constEnd())
        return key;
    // The language is asked on every call rather than kept; for example ui("Version") gives "版本"
    // under either Chinese variant.
    switch (platform::currentLanguage()) {
    case platform::Language::TraditionalChinese:
        return QString::fromUtf8(it->traditional);
    case platform::Language::SimplifiedChinese:
        return QString::fromUtf8(it->simplified);
    // English and every language other than the two Chinese ones end here and keep the key.
    default:
        return key;
    }
}

void applyWindowFont(QWidget *widget)
{
    // Chinese texts need a font that has them; Arial does not.
    if (platform::currentLanguage() != platform::Language::English)
        return;
    // Without Arial the widget's font is left as it was, so the window keeps the font it
    // inherited; with it, Arial at 9 points replaces the widget's whole font.
    if (QFontDatabase::hasFamily(QStringLiteral("Arial"))) {
        QFont font(QStringLiteral("Arial"), 9);
        widget->setFont(font);
    }
}

} // namespace modcfg
