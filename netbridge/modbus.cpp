#include "modbus.h"

#include "linkframer.h"

#include "protocol/linkframe.h"
#include "protocol/linkvalue.h"

#include <span>

namespace netbridge {

namespace {

// Modbus address ranges that read PLC memory but may not be written through the gateway.
constexpr int kSpecialCoilFirst = 7424, kSpecialCoilLast = 7679;         // M9000 onward
constexpr int kSpecialRegisterFirst = 8760, kSpecialRegisterLast = 9015; // D9000 onward
// Addresses from here on read as negative 16-bit numbers in the mapping: never served.
constexpr int kFirstUnmappedAddress = 32768;
constexpr std::size_t kMinRequest = 12;    // through the value or quantity field
constexpr std::size_t kMinMultiWrite = 13; // through the byte count

struct MapRow {
    int first, last, base, bytesPerStep, divisor;
};

// kind 0: byte = base + (a - first) / 8; kind 4: byte = base + 2 * (a - first).
constexpr MapRow kCoilMap[] = {
    {0, 511, 64, 1, 8},      {512, 5631, 128, 1, 8},  {5632, 6655, 768, 1, 8},
    {6656, 6911, 896, 1, 8}, {6912, 7423, 928, 1, 8}, {7424, 7679, 992, 1, 8},
};
constexpr MapRow kRegisterMap[] = {
    {0, 8191, 7168, 2, 1},    {8192, 8447, 5120, 2, 1}, {8448, 8647, 6144, 2, 1},
    {8648, 8759, 6656, 2, 1}, {8760, 9015, 5632, 2, 1},
};

int byteAt(std::string_view s, std::size_t i)
{
    return static_cast<unsigned char>(s[i]);
}
int wordAt(std::string_view s, std::size_t i)
{
    return byteAt(s, i) << 8 | byteAt(s, i + 1);
}

bool inRange(int a, int first, int last)
{
    return a >= first && a <= last;
}

const MapRow *mapRow(int kind, int address)
{
    for (const auto &row :
         kind == 0 ? std::span<const MapRow>(kCoilMap) : std::span<const MapRow>(kRegisterMap))
        if (inRange(address, row.first, row.last))
            return &row;
    return nullptr;
}

// Whether `count` coils or registers from `address` lie in one row of the map: a read or
// write that runs off its row would reach another device area than the master named.
bool inOneRow(int kind, int address, int count)
{
    const MapRow *row = mapRow(kind, address);
    return row && address + count - 1 <= row->last;
}

bool touches(int address, int count, int first, int last)
{
    return address <= last && address + count - 1 >= first;
}

// What one function makes of a request whose length, station and address already passed.
struct Plan {
    std::uint8_t exception = 0;
    std::string message;
    std::string command;
    int address = 0;  // PLC byte or bit address of the frame
    int count = 0;    // bytes; written into the frame when not 0
    std::string data; // raw bytes written as hex
    int expected = plc::kShortResponseLength;
    int bitOffset = 0, bitQuantity = 0;
    bool readLimit = false;
};

Plan refuse(std::uint8_t code, std::string message = {})
{
    Plan p;
    p.exception = code;
    p.message = std::move(message);
    return p;
}

Plan readPlan(int byteAddress, int count)
{
    Plan p;
    p.command = "50";
    p.address = byteAddress;
    p.count = count;
    p.expected = plc::responseLength(count);
    return p;
}

// A bit read of q bits from bit o of its first byte reads (o + q + 7) / 8 whole PLC bytes;
// the reply is shifted so the master gets its bits from the one it asked for.
Plan readBitsPlan(int byteAddress, int bitOffset, int quantity)
{
    const int bytes = (bitOffset + quantity + 7) / 8;
    if (bytes > kMaxReadBytes)
        return refuse(kIllegalValue);
    Plan p = readPlan(byteAddress, bytes);
    p.bitOffset = bitOffset;
    p.bitQuantity = quantity;
    return p;
}

Plan readCoils(std::string_view r, int a)
{
    const int quantity = wordAt(r, 10);
    if (quantity < 1 || quantity > kMaxReadCoils)
        return refuse(kIllegalValue);
    if (!inOneRow(0, a, quantity))
        return refuse(kIllegalAddress);
    // Every row starts on a byte, so the bit within the byte is the address's own.
    return readBitsPlan(*MapModbusAddress(0, a), a % 8, quantity);
}

Plan readDiscreteInputs(std::string_view r, int a)
{
    const int quantity = wordAt(r, 10);
    if (quantity < 1 || quantity > kMaxReadCoils)
        return refuse(kIllegalValue);
    // The X area from byte 0 on; the whole 16-bit address range lies inside the image.
    return readBitsPlan(a / 8, a % 8, quantity);
}

Plan readHoldingRegisters(std::string_view r, int a)
{
    const int quantity = wordAt(r, 10);
    if (quantity < 1 || quantity > kMaxReadRegisters) {
        Plan p = refuse(kIllegalValue);
        p.readLimit = quantity > kMaxReadRegisters;
        return p;
    }
    if (!inOneRow(4, a, quantity))
        return refuse(kIllegalAddress);
    return readPlan(*MapModbusAddress(4, a), 2 * quantity);
}

Plan writeSingleCoil(std::string_view r, int a)
{
    if (inRange(a, kSpecialCoilFirst, kSpecialCoilLast))
        return refuse(kIllegalAddress, "SpecM can't write!");
    const auto byte = MapModbusAddress(0, a);
    if (!byte)
        return refuse(kIllegalAddress);
    const int value = wordAt(r, 10);
    if (value != 0x0000 && value != 0xFF00)
        return refuse(kIllegalValue);
    Plan p;
    p.command = value == 0xFF00 ? "70" : "71";
    p.address = *byte * 8 + a % 8;
    return p;
}

std::string swapPairs(std::string bytes)
{
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        std::swap(bytes[i], bytes[i + 1]);
    return bytes;
}

Plan writeSingleRegister(std::string_view r, int a, bool swap)
{
    if (inRange(a, kSpecialRegisterFirst, kSpecialRegisterLast))
        return refuse(kIllegalAddress, "SpecD can't write!");
    const auto byte = MapModbusAddress(4, a);
    if (!byte)
        return refuse(kIllegalAddress);
    Plan p;
    p.command = "60";
    p.address = *byte;
    p.count = 2;
    p.data = std::string(r.substr(10, 2));
    if (swap)
        p.data = swapPairs(p.data);
    return p;
}

Plan writeMultipleCoils(std::string_view r, int a)
{
    if (inRange(a, kSpecialCoilFirst, kSpecialCoilLast))
        return refuse(kIllegalAddress, "SpecM can't write!");
    if (a % 8 != 0)
        return refuse(kIllegalAddress, "Wrong Address, Multiple of 8!");
    const auto byte = MapModbusAddress(0, a);
    if (!byte)
        return refuse(kIllegalAddress);
    const int quantity = wordAt(r, 10);
    if (quantity < 1 || quantity > kMaxWriteCoils)
        return refuse(kIllegalValue);
    if (quantity % 8 != 0)
        return refuse(kIllegalValue, "Wrong Length, Multiple of 8!");
    // The count must be the quantity's and the request must carry it all, or the frame's
    // count field would not match what the master meant.
    const int byteCount = byteAt(r, 12);
    const auto carried = static_cast<int>(r.size() - kMinMultiWrite);
    if (byteCount != quantity / 8 || byteCount > carried)
        return refuse(kIllegalValue, "Wrong Length!");
    if (touches(a, quantity, kSpecialCoilFirst, kSpecialCoilLast))
        return refuse(kIllegalAddress, "SpecM can't write!");
    if (!inOneRow(0, a, quantity))
        return refuse(kIllegalAddress);
    Plan p;
    p.command = "60";
    p.address = *byte;
    p.count = byteCount;
    p.data = std::string(r.substr(kMinMultiWrite, static_cast<std::size_t>(byteCount)));
    return p;
}

Plan writeMultipleRegisters(std::string_view r, int a, bool swap)
{
    if (inRange(a, kSpecialRegisterFirst, kSpecialRegisterLast))
        return refuse(kIllegalAddress, "SpecD can't write!");
    const auto byte = MapModbusAddress(4, a);
    if (!byte)
        return refuse(kIllegalAddress);
    const int quantity = wordAt(r, 10);
    const int byteCount = byteAt(r, 12);
    const auto carried = static_cast<int>(r.size() - kMinMultiWrite);
    if (quantity < 1 || quantity > kMaxWriteRegisters || byteCount != 2 * quantity ||
        byteCount > carried)
        return refuse(kIllegalValue);
    if (touches(a, quantity, kSpecialRegisterFirst, kSpecialRegisterLast))
        return refuse(kIllegalAddress, "SpecD can't write!");
    if (!inOneRow(4, a, quantity))
        return refuse(kIllegalAddress);
    Plan p;
    p.command = "60";
    p.address = *byte;
    p.count = byteCount;
    p.data = std::string(r.substr(kMinMultiWrite, static_cast<std::size_t>(byteCount)));
    if (swap)
        p.data = swapPairs(p.data);
    return p;
}

struct FunctionRow {
    std::uint8_t code;
    bool isRead;
    Plan (*plan)(std::string_view request, int address, bool swapRegisters);
};

constexpr FunctionRow kFunctions[] = {
    {1, true, [](std::string_view r, int a, bool) { return readCoils(r, a); }},
    {2, true, [](std::string_view r, int a, bool) { return readDiscreteInputs(r, a); }},
    {3, true, [](std::string_view r, int a, bool) { return readHoldingRegisters(r, a); }},
    {5, false, [](std::string_view r, int a, bool) { return writeSingleCoil(r, a); }},
    {6, false, writeSingleRegister},
    {15, false, [](std::string_view r, int a, bool) { return writeMultipleCoils(r, a); }},
    {16, false, writeMultipleRegisters},
};

const FunctionRow *functionRow(std::uint8_t code)
{
    for (const auto &row : kFunctions)
        if (row.code == code)
            return &row;
    return nullptr;
}

// Bytes a request of `function` must hold before its fields can be read.
std::size_t minimumLength(std::uint8_t function)
{
    return function == 15 || function == 16 ? kMinMultiWrite : kMinRequest;
}

// The bits asked for, from bit `offset` of the first PLC byte, packed from bit 0 on; the
// bits past the quantity in the last byte are zero.
std::string shiftBits(const std::string &bytes, int offset, int quantity)
{
    std::string out(static_cast<std::size_t>((quantity + 7) / 8), '\0');
    for (int i = 0; i < quantity; ++i) {
        const int from = offset + i;
        if ((static_cast<unsigned char>(bytes[static_cast<std::size_t>(from / 8)]) >> (from % 8)) & 1)
            out[static_cast<std::size_t>(i / 8)] |= static_cast<char>(1 << (i % 8));
    }
    return out;
}

} // namespace

std::optional<int> MapModbusAddress(int kind, int address)
{
    if (kind != 0 && kind != 4)
        return std::nullopt;
    if (const MapRow *row = mapRow(kind, address))
        return row->base + row->bytesPerStep * ((address - row->first) / row->divisor);
    return std::nullopt;
}

ModbusTranslation ModbusToPlc(std::string_view request, const ModbusOptions &options)
{
    ModbusTranslation t;
    // Fewer bytes than a function code, or another protocol on the Modbus port: not ours to
    // execute or answer.
    if (request.size() < 8 || wordAt(request, 2) != 0)
        return t;
    t.outcome = ModbusOutcome::Exception;
    const auto function = static_cast<std::uint8_t>(request[7]);
    const FunctionRow *row = functionRow(function);
    if (!row) {
        t.exceptionCode = kIllegalFunction;
        t.message = "Wrong Function!";
        return t;
    }
    if (request.size() < minimumLength(function)) {
        t.exceptionCode = kIllegalValue;
        return t;
    }
    t.address = wordAt(request, 8);
    const int stationBox = options.stationBox;
    if (stationBox < 0 || stationBox > 255 || t.address >= kFirstUnmappedAddress) {
        t.exceptionCode = kIllegalAddress;
        return t;
    }

    const Plan plan = row->plan(request, t.address, options.bigEndianRegisters);
    t.readLimitExceeded = plan.readLimit;
    if (plan.exception) {
        t.exceptionCode = plan.exception;
        t.message = plan.message;
        return t;
    }

    ModbusContext &c = t.context;
    c.request = std::string(request);
    c.function = function;
    c.command = plan.command;
    c.byteCount = plan.count;
    c.expectedReplyLength = plan.expected;
    c.checkStation = stationBox != 0;
    c.bitOffset = plan.bitOffset;
    c.bitQuantity = plan.bitQuantity;
    c.swapRegisters = options.bigEndianRegisters;

    std::string body = plc::hexField(plan.address, 4);
    if (plan.count != 0)
        body += plc::hexField(plan.count, 2);
    for (char b : plan.data)
        body += plc::hexField(static_cast<unsigned char>(b), 2);
    // Station 00 is answered by any PLC; otherwise the frame goes to the unit identifier.
    t.frame = plc::buildRequest(stationBox == 0 ? 0 : byteAt(request, 6), plan.command, body);
    t.outcome = ModbusOutcome::Frame;
    return t;
}

namespace {

ModbusAnswer exceptionAnswer(const ModbusContext &c, std::uint8_t code, std::string plcError = {})
{
    return {false, ModbusException(c.request, code), std::move(plcError)};
}

// The data bytes of a good read reply, or nullopt when it carries fewer than asked for.
std::optional<std::string> readData(const std::string &reply, int byteCount)
{
    std::string data;
    const std::size_t dataEnd = reply.size() - 3; // data characters end before ETX
    for (int i = 0; i < byteCount; ++i) {
        const std::size_t at = 7 + 2 * static_cast<std::size_t>(i);
        if (at + 2 > dataEnd)
            return std::nullopt;
        const int value = hexPairAt(reply, at);
        if (value < 0)
            return std::nullopt;
        data += static_cast<char>(value);
    }
    return data;
}

} // namespace

ModbusAnswer PlcToModbus(std::string_view replyBytes, const ModbusContext &c)
{
    const auto n = replyBytes.size();
    if (c.request.size() < kMinRequest)
        return {};
    const ModbusAnswer spoiled = exceptionAnswer(c, kTargetNoResponse);
    if (n != static_cast<std::size_t>(c.expectedReplyLength) &&
        n != static_cast<std::size_t>(plc::kShortResponseLength))
        return spoiled;
    std::string reply(replyBytes);
    for (char &ch : reply)
        ch = static_cast<char>(ch & 0x7F);
    if (reply[0] != plc::ACK)
        return spoiled;
    unsigned sum = 0;
    for (std::size_t i = 1; i + 2 < n; ++i)
        sum += static_cast<unsigned char>(reply[i]);
    if (reply[n - 3] != plc::ETX || hexPairAt(reply, n - 2) != static_cast<int>(sum & 0xFF))
        return spoiled;
    if (c.checkStation && hexPairAt(reply, 1) != byteAt(c.request, 6))
        return spoiled;
    if (reply.compare(3, 2, c.command) != 0)
        return spoiled;
    if (reply.compare(5, 2, "00") != 0)
        return n == plc::kShortResponseLength ? exceptionAnswer(c, kDeviceFailure, reply.substr(5, 2))
                                              : spoiled;

    std::string response = c.request.substr(0, 8);
    const bool isRead = functionRow(c.function) && functionRow(c.function)->isRead;
    if (isRead) {
        auto data = readData(reply, c.byteCount);
        if (!data)
            return spoiled; // fewer bytes than the response would announce
        if (c.function == 3 && c.swapRegisters)
            data = swapPairs(std::move(*data));
        else if (c.function != 3)
            data = shiftBits(*data, c.bitOffset, c.bitQuantity);
        response += static_cast<char>(data->size());
        response += *data;
    } else {
        response += c.request.substr(8, 4);
    }
    response[4] = 0;
    response[5] = static_cast<char>((response.size() - 6) & 0xFF);
    return {true, response, {}};
}

std::string ModbusException(std::string_view request, std::uint8_t code)
{
    std::string e(request.substr(0, 4));
    e.resize(4, '\0');
    e += '\0';
    e += '\3';
    e += request.size() > 6 ? request[6] : '\0';
    e +=
        static_cast<char>((request.size() > 7 ? static_cast<unsigned char>(request[7]) : 0) | 0x80);
    e += static_cast<char>(code);
    return e;
}

std::vector<std::string> MbapFramer::feed(std::string_view bytes, std::int64_t nowMs,
                                          std::int64_t staleMs)
{
    if (!m_buffer.empty() && staleMs >= 0 && nowMs - m_since > staleMs)
        m_buffer.clear();
    if (m_buffer.empty())
        m_since = nowMs;
    m_buffer.append(bytes);
    std::vector<std::string> requests;
    while (m_buffer.size() >= 6) {
        const int length = wordAt(m_buffer, 4);
        if (length == 0 || length > kMaxLengthField) {
            m_buffer.clear(); // no request starts here; resynchronising would be a guess
            break;
        }
        const auto total = static_cast<std::size_t>(6 + length);
        if (m_buffer.size() < total)
            break;
        requests.push_back(m_buffer.substr(0, total));
        m_buffer.erase(0, total);
        m_since = nowMs; // what is left began with this arrival
    }
    return requests;
}

} // namespace netbridge
