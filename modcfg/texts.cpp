/*
 * Holds modcfg's user-facing texts in one table and looks them up by id. Each entry gives an id,
 * an English text and two Chinese texts (Traditional, then Simplified); some entries give only the
 * English text, with null for both Chinese columns. Which column a lookup returns is left to
 * platform::StringTable.
 */
#include "modcfg/texts.h"

namespace modcfg::texts {

const platform::StringTable &table()
{
    // A function-local static, so the table is built once on the first call to table() or text(),
    // and every later call returns that same object.
    static const platform::StringTable kTable{
        {WrongPassword, "Wrong Password! Please setup password then retry.",
         "密碼錯誤！請設定密碼後重試。", "密码错误！请设定密码后重试。"},
        {DataNotEnough, "The data is not enough!", "資料不足！", "资料不足！"},
        {ErrorPrefix, "Error!", "錯誤！", "错误！"},
        {RemoteNoResponse, "Remote no response!", "遠端無回應！", "远端无响应！"},
        {NotSupportCommand, "Not Support this Command!", "不支援此命令！", "不支持此命令！"},
        {NoResponse, "No Response!", "無回應！", "无响应！"},
        {ReceiveDataWrong, "Receive data is wrong!", "接收資料錯誤！", "接收资料错误！"},
        {SendFailed, "sendto() is wrong!", nullptr, nullptr},
        {WrongFileFormat, "Wrong File Format!", "檔案格式錯誤！", "档案格式错误！"},
        {HostNameUsed, "Host name was used!", "主機名稱已被使用！", "主机名称已被使用！"},
        {HostNameRule,
         "Legal character are A~Z, a~z, 0~9, \".\", \"-\" and \"_\". The first of name must be a "
         "character.",
         "合法字元為 A~Z、a~z、0~9、\".\"、\"-\" 及 \"_\"。名稱的第一個字必須是字母。",
         "合法字符为 A~Z、a~z、0~9、\".\"、\"-\" 及 \"_\"。名称的第一个字必须是字母。"},
        {PasswordChanged, "Changed password is finished!", "密碼變更完成！", "密码变更完成！"},
        {SerialHint,
         "If the network connection, stop the connection, do set! Or use network setup.\r\n If "
         "the PLC execution LINK or MBUS commands, stop running, do set!",
         nullptr, nullptr},
        {IcmpUnavailable,
         "Cannot open an ICMP socket. Allow unprivileged ping for this group "
         "(sysctl net.ipv4.ping_group_range) or give the program the CAP_NET_RAW capability "
         "(or run it as root).",
         nullptr, nullptr},
        {IcmpSendFailed, "sendto() is wrong!", nullptr, nullptr},
        {FileOpenFailed, "Cannot open the file: ", "無法開啟檔案：", "无法打开档案："},
    };
    return kTable;
}

// Every lookup goes through table(), so the first text() call also builds the table.
QString text(Id id) { return table().text(id); }

} // namespace modcfg::texts
