/*
 * Plays the loader side of a simulated PLC. handle takes a two-character command code and its
 * data, checks the data's length and hex digits, and either keeps what it carries in m_store or
 * answers from it. Model, capacity, password and run state are mirrored into the PlcModel's bytes
 * and status word. An answer is a code plus data; kOk and refuse carry no data, and handle returns
 * nothing for a code it does not know. A program load goes "32", which drops the program blocks
 * and clears status bit 0, then one "30" per block, then "06", which checks a sum over the words
 * held. dump renders the whole state as JSON.
 */
#include "loaderside.h"

#include "plcmodel.h"

#include "protocol/linkframe.h"
#include "protocol/linkvalue.h"

namespace plcsim {

namespace {

constexpr int kModelAddress = 0x1602;
constexpr int kCapacityAddress = 0x1604;
// writeBlock takes blocks 0 to kLastBlock and this one; "32" drops it along with every block below
// 256.
constexpr int kBlockUseMap = 949;
constexpr int kLastBlock = 927;
constexpr std::uint16_t kPasswordBits = 0x000C; // bits 2 and 3 with bit 1 clear

const LoaderAnswer kOk{};
LoaderAnswer refuse(const char *code)
{
    return {code, {}};
}
const char kAsciiError[] = "10";
const char kChecksumWrong[] = "19";
const char kPasswordDiffers[] = "23";
const char kOutOfRange[] = "36";

// Only text decoding to exactly 128 bytes (256 hex digits) makes a block; shorter, longer or
// non-hex text gives nothing.
std::optional<Block> blockOf(std::string_view hex)
{
    const auto bytes = plc::hexToBytes(hex);
    if (!bytes || bytes->size() != 128)
        return std::nullopt;
    Block b;
    std::copy(bytes->begin(), bytes->end(), b.begin());
    return b;
}

// High byte first, and only the low 16 bits are kept: type 20 version 3 gives 20003 = 0x4E23, so
// 0x4E goes to address and 0x23 to address + 1.
void setCode(PlcModel &plc, int address, int code)
{
    plc.setByte(address, static_cast<std::uint8_t>((code >> 8) & 0xFF));
    plc.setByte(address + 1, static_cast<std::uint8_t>(code & 0xFF));
}

std::string jsonText(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7E) {
            out += "\\u00" + plc::hexField(c, 2);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The map keeps numbers ascending; a comma goes before every entry but the first, which is found
// by the output still being only the brace.
std::string jsonBlocks(const std::map<int, Block> &blocks)
{
    std::string out = "{";
    for (const auto &[number, bytes] : blocks) {
        if (out.size() > 1)
            out += ",";
        out += "\"" + std::to_string(number) + "\":\"" +
               plc::bytesToHex(bytes.data(), bytes.size()) + "\"";
    }
    return out + "}";
}

} // namespace

void LoaderSide::setModel(PlcModel &plc, int typeCode, int version)
{
    m_typeCode = typeCode;
    m_version = version;
    setCode(plc, kModelAddress, typeCode * 1000 + version);
}

void LoaderSide::setCapacity(PlcModel &plc, int capacityCode)
{
    m_capacityCode = capacityCode;
    setCode(plc, kCapacityAddress, capacityCode);
}

// Other status bits are kept: with a password 0x0003 becomes 0x000D, without one 0x000F becomes
// 0x0003.
void LoaderSide::markPassword(PlcModel &plc)
{
    const std::uint16_t word = plc.statusWord();
    plc.setStatusWord(m_store.password.empty()
                          ? static_cast<std::uint16_t>(word & ~kPasswordBits)
                          : static_cast<std::uint16_t>((word & ~0x0002) | kPasswordBits));
}

void LoaderSide::setPassword(PlcModel &plc, const std::string &password)
{
    // The loader sends eight characters, a short password padded with zero bytes.
    m_store.password = password;
    // A password of eight or more characters is kept as given.
    if (!password.empty() && password.size() < 8)
        m_store.password.resize(8, '\0');
    markPassword(plc);
}

// Block n fills words n*64 to n*64+63, each from a byte pair high byte first, so block 2 fills
// words 128 to 191; blocks from 256 on lie past the 16384 words, and the ascending map lets the
// loop stop at the first of them.
std::vector<std::uint16_t> LoaderSide::programWords() const
{
    std::vector<std::uint16_t> words(16384, 0xFFFF);
    for (const auto &[number, bytes] : m_store.blocks) {
        if (number >= 256)
            break;
        for (int k = 0; k < 64; ++k)
            words[static_cast<std::size_t>(number * 64 + k)] =
                static_cast<std::uint16_t>(bytes[static_cast<std::size_t>(2 * k)] << 8 |
                                           bytes[static_cast<std::size_t>(2 * k + 1)]);
    }
    return words;
}

LoaderAnswer LoaderSide::writeBlock(PlcModel &plc, std::string_view data)
{
    // Anything but 260 characters (four hex digits of block number, then 256 of bytes) is refused;
    // min keeps substr from throwing on shorter data.
    const int block = data.size() == 4 + 256 ? plc::hexNumber(data.substr(0, 4)) : -1;
    const auto bytes = blockOf(data.substr(std::min<std::size_t>(4, data.size())));
    if (block < 0 || (block > kLastBlock && block != kBlockUseMap) || !bytes)
        return refuse(kAsciiError);
    m_store.blocks[block] = *bytes;
    // Storing the chosen block turns the model silent, with count -1.
    if (block == m_silentAfterBlock) {
        plc.faults().fault = Fault::Silent;
        plc.faults().count = -1;
    }
    return kOk;
}

LoaderAnswer LoaderSide::closeProgram(std::string_view data)
{
    if (data.size() != 17)
        return refuse(kAsciiError);
    // Kept, and the program marked closed, even when the sum is then refused.
    m_store.closeData = std::string(data);
    m_store.programOpen = false;
    // Type 20 gives 2500 with capacity code 2 and 8192 otherwise; other types give code × 1024. Up
    // to 8192 the sum covers 8192 words, above it all 16384.
    const int capacity =
        m_typeCode == 20 ? (m_capacityCode == 2 ? 2500 : 8192) : m_capacityCode * 1024;
    const std::size_t counted = capacity <= 8192 ? 8192 : 16384;
    // The words the PLC holds now, not any the loader may think it sent: a word no block
    // carried is still the 0xFFFF that "32" left.
    std::uint32_t sum = 0;
    const std::vector<std::uint16_t> words = programWords();
    for (std::size_t i = 0; i < counted; ++i)
        sum += words[i];
    // With no block written, 8192 words of 0xFFFF sum to 0xE000 in 16 bits and 16384 words to
    // 0xC000, the four digits the close data must then start with.
    if (plc::hexNumber(data.substr(0, 4)) != static_cast<int>(sum & 0xFFFF))
        return refuse(kChecksumWrong);
    return kOk;
}

LoaderAnswer LoaderSide::writeDataBankPage(std::string_view data)
{
    const int page = data.size() == 4 + 256 ? plc::hexNumber(data.substr(0, 4)) : -1;
    const auto bytes = blockOf(data.substr(std::min<std::size_t>(4, data.size())));
    // Bad layout or hex is refused as an ASCII error before the page limit (1021 for type 1, 2045
    // otherwise) is checked.
    if (page < 0 || !bytes)
        return refuse(kAsciiError);
    if (page > (m_typeCode == 1 ? 1021 : 2045))
        return refuse(kOutOfRange);
    m_store.dataBankPages[page] = *bytes;
    return kOk;
}

std::optional<LoaderAnswer> LoaderSide::handle(PlcModel &plc, std::string_view command,
                                               std::string_view data)
{
    const auto exactly = [&](std::size_t length) { return data.size() == length; };
    if (command == "02" || command == "83")
        return exactly(0) ? kOk : refuse(kAsciiError);
    if (command == "06")
        return closeProgram(data);
    if (command == "08") {
        const int pages = plc::hexNumber(data);
        if (pages < 0 || pages > 14)
            return refuse(kAsciiError);
        m_store.fileRegisterPages = pages;
        return kOk;
    }
    if (command == "11") {
        if (!exactly(192) || !plc::hexToBytes(data))
            return refuse(kAsciiError);
        m_store.ioTable = std::string(data);
        return kOk;
    }
    // Answers the table from the last "11"; it is empty before one and after "33".
    if (command == "12")
        return LoaderAnswer{"00", m_store.ioTable};
    if (command == "14") {
        if (!exactly(14))
            return refuse(kAsciiError);
        m_store.com2 = std::string(data);
        return kOk;
    }
    if (command == "20")
        return LoaderAnswer{"00", m_store.clock};
    if (command == "21") {
        // Fourteen hex digits, then one digit from 1 to 7.
        if (!exactly(15) || !plc::hexToBytes(data.substr(0, 14)) || plc::hexDigit(data[14]) < 1 ||
            plc::hexDigit(data[14]) > 7)
            return refuse(kAsciiError);
        m_store.clock = std::string(data);
        return kOk;
    }
    if (command == "23")
        return writeDataBankPage(data);
    if (command == "30")
        return writeBlock(plc, data);
    if (command == "32") {
        m_store.programOpen = true;
        ++m_store.programWrites;
        // Blocks 256 to kLastBlock survive a new program; erase hands back the next iterator, so
        // the loop only advances by hand when it keeps one.
        for (auto it = m_store.blocks.begin(); it != m_store.blocks.end();)
            it = it->first < 256 || it->first == kBlockUseMap ? m_store.blocks.erase(it)
                                                              : std::next(it);
        plc.setStatusWord(static_cast<std::uint16_t>(plc.statusWord() & ~1)); // stops a running PLC
        return kOk;
    }
    if (command == "33") {
        // The whole store is reset except the count of "33"s; markPassword then clears the
        // password bits, and the model and capacity codes in the PlcModel stay.
        const int initialisations = m_store.initialisations + 1;
        m_store = LoaderStore{};
        m_store.initialisations = initialisations;
        markPassword(plc);
        return kOk;
    }
    if (command == "80") {
        if (!exactly(8))
            return refuse(kAsciiError);
        // With no password stored, any eight characters pass.
        return m_store.password.empty() || m_store.password == data ? kOk
                                                                    : refuse(kPasswordDiffers);
    }
    if (command == "81") {
        if (!exactly(8))
            return refuse(kAsciiError);
        m_store.password = std::string(data);
        markPassword(plc);
        return kOk;
    }
    return std::nullopt;
}

std::string LoaderSide::dump(const PlcModel &plc) const
{
    std::string hold;
    hold.reserve(23552 * 2);
    // Bytes 0 to 23551 of the model, two hex digits each.
    for (int a = 0; a < 23552; ++a)
        hold += plc::hexField(plc.byteAt(a), 2);
    std::string out = "{\n";
    out += "\"model\":{\"type\":" + std::to_string(m_typeCode) +
           ",\"version\":" + std::to_string(m_version) +
           ",\"capacity\":" + std::to_string(m_capacityCode) + "},\n";
    out += "\"programWrites\":" + std::to_string(m_store.programWrites) + ",\n";
    out += "\"initialisations\":" + std::to_string(m_store.initialisations) + ",\n";
    out += "\"blocks\":" + jsonBlocks(m_store.blocks) + ",\n";
    out += "\"close\":" + jsonText(m_store.closeData) + ",\n";
    out += "\"fileRegisterPages\":" + std::to_string(m_store.fileRegisterPages) + ",\n";
    out += "\"holdArea\":\"" + hold + "\",\n";
    out += "\"dataBank\":" + jsonBlocks(m_store.dataBankPages) + ",\n";
    out += "\"ioTable\":" + jsonText(m_store.ioTable) + ",\n";
    out += "\"clock\":" + jsonText(m_store.clock) + ",\n";
    out += "\"com2\":" + jsonText(m_store.com2) + ",\n";
    out += "\"password\":" + jsonText(m_store.password) + "\n}\n";
    return out;
}

} // namespace plcsim
