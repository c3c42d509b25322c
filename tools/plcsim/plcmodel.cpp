/*
 * PlcModel answers one link-protocol request frame at a time against a byte image. respond checks
 * the framing, the station, injected silence and the checksum. It then answers with a configured
 * error code or with handle's dispatch, and passes the result through spoil. handle serves the
 * status, station, byte read/write and bit set/reset commands itself and passes any other command
 * to LoaderSide, turning that answer's status into a good or error reply. respond stores the
 * requested station in m_replyStation, and goodReply and errorReply read it, so each reply names
 * the station its request named. FrameReader cuts a raw byte stream into the frames that respond
 * expects.
 */
#include "plcmodel.h"

#include "protocol/linkframe.h"
#include "protocol/linkvalue.h"

namespace plcsim {

namespace {

// These codes go in the reply's status field: "10" for malformed data, "11" for a checksum
// mismatch, "12" for a command neither handle nor the loader knows.
constexpr char kAsciiError[] = "10";
constexpr char kChecksumError[] = "11";
constexpr char kNoSuchCommand[] = "12";

} // namespace

PlcModel::PlcModel()
{
    // Writes the loader's default model and capacity codes into the image, so the loader can read
    // them even when the set calls are never made.
    m_loader.setModel(*this, m_loader.typeCode(), m_loader.version());
    m_loader.setCapacity(*this, m_loader.capacityCode());
}

std::int32_t PlcModel::value(int address, int len) const
{
    // No bounds check: the caller must keep address + len within kImageSize.
    return plc::valueFromBytes(&m_image[static_cast<std::size_t>(address)], len);
}

void PlcModel::setValue(int address, int len, std::int64_t value)
{
    // Writes the low len bytes, least significant first, and drops higher bits: 0x1234 with len 2
    // becomes 0x34, 0x12.
    for (int i = 0; i < len; ++i)
        m_image[static_cast<std::size_t>(address + i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool PlcModel::bit(int bitAddress) const
{
    // Byte bitAddress / 8, bit bitAddress % 8: 0x400 is byte 0x80, bit 0.
    return (m_image[static_cast<std::size_t>(bitAddress / 8)] >> (bitAddress % 8)) & 1;
}

void PlcModel::setBit(int bitAddress, bool on)
{
    auto &b = m_image[static_cast<std::size_t>(bitAddress / 8)];
    const auto mask = static_cast<std::uint8_t>(1u << (bitAddress % 8));
    b = on ? (b | mask) : (b & ~mask);
}

void PlcModel::demoStep()
{
    ++m_demoTicks;
    // Only two bytes are stored back, so the count wraps after 0xFFFF instead of growing.
    setValue(0x1C00, 2, value(0x1C00, 2) + 1);               // D0
    if (m_demoTicks % 5 == 0)
        setBit(0x400, !bit(0x400));                          // M0
    // The lit bit moves every tenth step and cycles through eight: step 25 gives 25 / 10 % 8 = 2,
    // so the byte is 0x04.
    setByte(0x0000, static_cast<std::uint8_t>(1u << (m_demoTicks / 10 % 8))); // X0..X7
    setValue(0x1A00, 4, value(0x1A00, 4) - 1);               // C200
}

std::string PlcModel::goodReply(std::string_view command, std::string_view data) const
{
    return plc::buildResponse(m_replyStation, command, "00", data);
}

std::string PlcModel::errorReply(std::string_view command, std::string_view code) const
{
    return plc::buildResponse(m_replyStation, command, code);
}

std::string PlcModel::handle(std::string_view command, std::string_view data)
{
    const auto err = [&](std::string_view code) { return errorReply(command, code); };
    // The status and station queries take no data; any data makes the request malformed.
    if (command == "03")
        return data.empty() ? goodReply(command, plc::hexField(m_statusWord, 4)) : err(kAsciiError);
    if (command == "15")
        return data.empty() ? goodReply(command, plc::hexField(m_station, 2)) : err(kAsciiError);
    if (command == "50" || command == "51") {
        if (data.size() != 6)
            return err(kAsciiError);
        // For example "1C0002" reads 2 bytes from 0x1C00. A negative hexNumber result is rejected
        // with the range checks.
        const int address = plc::hexNumber(data.substr(0, 4));
        const int count = plc::hexNumber(data.substr(4, 2));
        if (address < 0 || count < 1 || address + count > kImageSize)
            return err(kAsciiError);
        return goodReply(command, plc::bytesToHex(&m_image[static_cast<std::size_t>(address)],
                                                  static_cast<std::size_t>(count)));
    }
    if (command == "60" || command == "61") {
        if (data.size() < 8)
            return err(kAsciiError);
        const int address = plc::hexNumber(data.substr(0, 4));
        const int count = plc::hexNumber(data.substr(4, 2));
        // The hex after the six header characters must decode to exactly count bytes: "1C0002" +
        // "3412" stores 0x34, 0x12 at 0x1C00.
        const auto bytes = plc::hexToBytes(data.substr(6));
        if (address < 0 || count < 1 || !bytes || static_cast<int>(bytes->size()) != count
            || address + count > kImageSize)
            return err(kAsciiError);
        for (int i = 0; i < count; ++i)
            m_image[static_cast<std::size_t>(address + i)] = (*bytes)[static_cast<std::size_t>(i)];
        return goodReply(command, {});
    }
    if (command == "70" || command == "71") {
        // Exactly four hex digits. "70" sets the bit and "71" clears it.
        const int bitAddress = data.size() == 4 ? plc::hexNumber(data) : -1;
        if (bitAddress < 0 || bitAddress / 8 >= kImageSize)
            return err(kAsciiError);
        setBit(bitAddress, command == "70");
        return goodReply(command, {});
    }
    if (const auto answer = m_loader.handle(*this, command, data))
        return answer->status == "00" ? goodReply(command, answer->data) : err(answer->status);
    return err(kNoSuchCommand);
}

std::string PlcModel::spoil(std::string reply)
{
    // A count of 0 means the plan is used up. A count of -1 is never decremented, so every reply
    // is spoiled.
    if (m_faults.fault == Fault::None || m_faults.count == 0)
        return reply;
    if (m_faults.count > 0)
        --m_faults.count;
    const std::size_t n = reply.size();
    switch (m_faults.fault) {
    case Fault::None:
    // Silence is applied in respond before a reply is built; here it leaves the reply as it is.
    case Fault::Silent: break;
    case Fault::Truncate: reply.pop_back(); break;
    case Fault::Nak: reply[0] = plc::NAK; break;
    case Fault::WrongStation:
        reply.replace(1, 2, plc::hexField(m_replyStation + 1, 2));
        break;
    case Fault::WrongCommand: reply.replace(3, 2, reply.substr(3, 2) == "99" ? "98" : "99"); break;
    // Two checksum characters follow the ETX, so the ETX sits at n - 3.
    case Fault::NoEtx: reply[n - 3] = 'X'; break;
    case Fault::Doubled: reply += reply; break;
    case Fault::NoiseAfter: reply += "\x15" "7F" "\x03" "zz" "\x06" "01"; break;
    case Fault::NoAck: reply.erase(0, 1); break;
    case Fault::BadChecksum: {
        const int sum = plc::hexDigit(reply[n - 2]) * 16 + plc::hexDigit(reply[n - 1]);
        reply.replace(n - 2, 2, plc::hexField(sum + 1, 2));
        break;
    }
    }
    return reply;
}

std::optional<std::string> PlcModel::respond(std::string_view request)
{
    // STX station(2) command(2) ... ETX checksum(2)
    if (request.size() < 8 || request[0] != plc::STX || request[request.size() - 3] != plc::ETX)
        return std::nullopt;
    const int addressed = plc::hexNumber(request.substr(1, 2));
    // Station 00 reaches whichever PLC is on the line.
    if (addressed != m_station && addressed != 0)
        return std::nullopt;
    // The reply names the station the request named, so station 00 hears "00".
    m_replyStation = addressed;
    // An injected silence uses up one count before the checksum is even looked at.
    if (m_faults.fault == Fault::Silent && m_faults.count != 0) {
        if (m_faults.count > 0)
            --m_faults.count;
        return std::nullopt;
    }
    const std::string_view command = request.substr(3, 2);
    const std::string_view data = request.substr(5, request.size() - 8);
    const std::string_view sum = request.substr(request.size() - 2);
    std::string reply;
    // The checksum covers everything from the station through the ETX: substr(1, size - 3) ends on
    // the ETX.
    if (plc::checksum(request.substr(1, request.size() - 3)) != sum)
        reply = errorReply(command, kChecksumError);
    else if (const auto it = m_faults.errorFor.find(std::string(command)); it != m_faults.errorFor.end())
        reply = errorReply(command, it->second);
    else
        reply = handle(command, data);
    return spoil(std::move(reply));
}

void FrameReader::feed(std::string_view bytes, const std::function<void(std::string_view)> &onFrame)
{
    for (char raw : bytes) {
        // Bit 7 is cleared so that bytes sent with a parity bit still match STX, ETX and the hex
        // digits.
        const char c = static_cast<char>(static_cast<unsigned char>(raw) & 0x7F);
        if (c == plc::STX) {
            // An STX always restarts the buffer, even in the middle of a frame.
            m_buffer.assign(1, c);
            continue;
        }
        if (m_buffer.empty())
            continue; // noise between frames
        m_buffer += c;
        if (m_buffer.size() > kMaxFrame) {
            m_buffer.clear();
            continue;
        }
        const std::size_t etx = m_buffer.find(plc::ETX);
        // find returns the first ETX, and the frame ends two characters after it, once both
        // checksum characters are in.
        if (etx != std::string::npos && m_buffer.size() == etx + 3) {
            onFrame(m_buffer);
            m_buffer.clear();
        }
    }
}

} // namespace plcsim
