/*
 * Looks up display texts for link failures in two fixed tables, one keyed by the PLC's
 * two-character error codes and one by the decimal value of a LinkResult. Each entry carries the
 * same text in three languages and pick returns the one for the requested Language. Lookups
 * compare keys exactly and return an empty string when nothing matches.
 */
#include "protocol/linktexts.h"

#include <array>

namespace plc {

namespace {

// One table entry: its lookup key and its English, Traditional Chinese and Simplified Chinese
// texts, all views of string literals so the tables can be constexpr.
struct Text {
    std::string_view key;
    std::string_view english, traditional, simplified;
};

// Returns a copy, so callers hold no views into the tables. English is also the result for any
// Language value the switch does not list, as control then falls out to the last return.
std::string pick(const Text &t, Language language)
{
    switch (language) {
    case Language::TraditionalChinese: return std::string(t.traditional);
    case Language::SimplifiedChinese: return std::string(t.simplified);
    case Language::English: break;
    }
    return std::string(t.english);
}

// Searched linearly in this order; codes match exactly, so "28", "31" to "34", lower-case or
// one-digit codes find nothing.
constexpr std::array kPlcErrors{
    Text{"10", "Error ASCII code found!", "發現錯誤的 ASCII 碼!", "发现错误的 ASCII 码!"},
    Text{"11", "Checksum of Command is wrong!", "命令的檢查碼錯誤!", "命令的校验码错误!"},
    Text{"12", "No such command!", "沒有此命令!", "没有此命令!"},
    Text{"13", "Program Writing error! Is Memory Pack in write protecting? Please check.",
         "程式寫入錯誤! 記憶卡是否在寫入保護狀態? 請檢查。",
         "程序写入错误! 记忆卡是否在写入保护状态? 请检查。"},
    Text{"14", "PLC found a Parity error!", "PLC 發現同位元錯誤!", "PLC 发现奇偶校验错误!"},
    Text{"15", "Memory Pack doesn't exist! Command denieds!", "記憶卡不存在! 命令被拒絕!",
         "记忆卡不存在! 命令被拒绝!"},
    Text{"16", "Program of PLC is locked by password!", "PLC 程式已被密碼鎖定!",
         "PLC 程序已被密码锁定!"},
    Text{"17", "RTC doesn't exist!", "即時時鐘不存在!", "实时时钟不存在!"},
    Text{"18", "The Program in PLC doesn't pass syntax check!", "PLC 內的程式未通過語法檢查!",
         "PLC 内的程序未通过语法检查!"},
    Text{"19", "The checksum of PLC program is wrong!", "PLC 程式的檢查碼錯誤!",
         "PLC 程序的校验码错误!"},
    Text{"20", "PLC can't write program to Memory Pack!", "PLC 無法將程式寫入記憶卡!",
         "PLC 无法将程序写入记忆卡!"},
    Text{"21", "PLC can't write the password of program to Memory Pack!",
         "PLC 無法將程式密碼寫入記憶卡!", "PLC 无法将程序密码写入记忆卡!"},
    Text{"22", "The password of program is locked!", "程式的密碼已鎖定!", "程序的密码已锁定!"},
    Text{"23", "Password Comparison Error.", "密碼比對錯誤。", "密码比对错误。"},
    Text{"24", "Password is not set yet!", "尚未設定密碼!", "尚未设定密码!"},
    Text{"25", "The program in PLC and Memory Pack is not the same!", "PLC 與記憶卡內的程式不相同!",
         "PLC 与记忆卡内的程序不相同!"},
    Text{"26", "PLC is running. Command denieds!", "PLC 運轉中, 命令被拒絕!",
         "PLC 运转中, 命令被拒绝!"},
    Text{"27", "Comparing with the last one, I/O configuration setting is not the same!",
         "與上次比較, I/O 配置設定不相同!", "与上次比较, I/O 配置设定不相同!"},
    Text{"29", "The secondary COM port of PLC doesn't exist!", "PLC 的第二通訊埠不存在!",
         "PLC 的第二通讯端口不存在!"},
    // A fixed text in every language.
    Text{"30", "PLC Echo 30", "PLC Echo 30", "PLC Echo 30"},
    Text{"35", "The Data Bank of PLC doesn't exist!", "PLC 的資料庫不存在!",
         "PLC 的数据库不存在!"},
    Text{"36", "Sector Number for access to data bank is out of range!",
         "存取資料庫的磁區編號超出範圍!", "存取数据库的扇区编号超出范围!"},
};

// Keyed by the decimal string of the LinkResult value, for example BadChecksum (64) as "64". Ok
// has no entry and PlcError is answered from kPlcErrors instead.
constexpr std::array kResults{
    Text{"1", "PLC is no response! Please check PLC power, connector or Station Number!",
         "PLC 沒有回應! 請檢查 PLC 電源、接頭或站號!", "PLC 没有响应! 请检查 PLC 电源、接头或站号!"},
    Text{"2", "The received data from PLC is not completed!", "從 PLC 收到的資料不完整!",
         "从 PLC 收到的数据不完整!"},
    Text{"4", "PLC doesn't send back ACK!", "PLC 沒有回傳 ACK!", "PLC 没有回传 ACK!"},
    Text{"8", "PLC doesn't send back Station Number!", "PLC 沒有回傳站號!", "PLC 没有回传站号!"},
    Text{"16", "PLC doesn't send back Command!", "PLC 沒有回傳命令!", "PLC 没有回传命令!"},
    Text{"32", "PLC doesn't send back ETX!", "PLC 沒有回傳 ETX!", "PLC 没有回传 ETX!"},
    Text{"64", "Checksum of received data is wrong!", "收到資料的檢查碼錯誤!",
         "收到数据的校验码错误!"},
};

} // namespace

std::string plcErrorText(std::string_view code, Language language)
{
    // A linear search over 22 entries; the first exact key match decides.
    for (const Text &t : kPlcErrors)
        if (t.key == code)
            return pick(t, language);
    return {};
}

std::string linkResultText(LinkResult result, std::string_view plcError, Language language)
{
    // plcError is read only for this result and ignored for all others.
    if (result == LinkResult::PlcError)
        return plcErrorText(plcError, language);
    // to_string turns NoAck into "4", the same spelling the table keys use.
    const std::string key = std::to_string(static_cast<int>(result));
    for (const Text &t : kResults)
        if (t.key == key)
            return pick(t, language);
    // Reached for Ok and for any value cast into LinkResult that has no entry.
    return {};
}

std::string communicationErrorTitle(Language language)
{
    // A one-off entry built on the spot so the title goes through the same language choice as the
    // tables; pick never reads its key.
    return pick(Text{"", "Communication Error", "通訊錯誤", "通讯错误"}, language);
}

} // namespace plc
