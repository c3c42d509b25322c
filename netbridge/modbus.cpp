#include "modbus.h"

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

// Two hex characters at `i` as a number; -1 when either is no hex digit.
int hexPair(std::string_view s, std::size_t i)
{
    const int hi = plc::hexDigit(s[i]), lo = plc::hexDigit(s[i + 1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

bool inRange(int a, int first, int last)
{
    return a >= first && a <= last;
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
};

Plan refuse(std::uint8_t code, std::string message = {})
{
    Plan p;
    p.exception = code;
    p.message = std::move(message);
    return p;
}

Plan readPlan(std::optional<int> byteAddress, int count)
{
    if (!byteAddress)
        return refuse(kIllegalAddress);
    Plan p;
    p.command = "50";
    p.address = *byteAddress;
    p.count = count;
    p.expected = plc::responseLength(count);
    return p;
}

// A bit read of q coils reads (q + 7) / 8 whole PLC bytes.
Plan readBitsPlan(std::optional<int> byteAddress, int quantity)
{
    if (quantity < 1 || quantity > kMaxReadCoils)
        return refuse(kIllegalValue);
    return readPlan(byteAddress, (quantity + 7) / 8);
}

Plan readCoils(std::string_view r, int a)
{
    return readBitsPlan(MapModbusAddress(0, a), wordAt(r, 10));
}

Plan readDiscreteInputs(std::string_view r, int a)
{
    // The X area from byte 0, without a range check.
    return readBitsPlan(a / 8, wordAt(r, 10));
}

Plan readHoldingRegisters(std::string_view r, int a)
{
    const int quantity = wordAt(r, 10);
    if (quantity < 1)
        return refuse(kIllegalValue);
    return readPlan(MapModbusAddress(4, a), 2 * quantity);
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

Plan writeSingleRegister(std::string_view r, int a)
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
    if (wordAt(r, 10) % 8 != 0)
        return refuse(kWrongLengthMultiple, "Wrong Length, Multiple of 8!");
    // A count of no bytes, or of more bytes than the request carries, would put a frame on
    // the line whose count field does not match its data.
    const int byteCount = byteAt(r, 12);
    const auto carried = static_cast<int>(r.size() - kMinMultiWrite);
    if (byteCount == 0 || byteCount > carried)
        return refuse(kIllegalValue, "Wrong Length!");
    Plan p;
    p.command = "60";
    p.address = *byte;
    p.count = byteCount;
    p.data = std::string(r.substr(kMinMultiWrite, static_cast<std::size_t>(byteCount)));
    return p;
}

Plan writeMultipleRegisters(std::string_view r, int a)
{
    if (inRange(a, kSpecialRegisterFirst, kSpecialRegisterLast))
        return refuse(kIllegalAddress, "SpecD can't write!");
    const auto byte = MapModbusAddress(4, a);
    if (!byte)
        return refuse(kIllegalAddress);
    const int byteCount = byteAt(r, 12);
    if (byteCount == 0)
        return refuse(kIllegalValue);
    Plan p;
    p.command = "60";
    p.address = *byte;
    p.count = byteCount;
    p.data = std::string(r.substr(kMinMultiWrite, static_cast<std::size_t>(byteCount)));
    return p;
}

struct FunctionRow {
    std::uint8_t code;
    bool isRead;
    Plan (*plan)(std::string_view request, int address);
};

constexpr FunctionRow kFunctions[] = {
    {1, true, readCoils},
    {2, true, readDiscreteInputs},
    {3, true, readHoldingRegisters},
    {5, false, writeSingleCoil},
    {6, false, writeSingleRegister},
    {15, false, writeMultipleCoils},
    {16, false, writeMultipleRegisters},
};

const FunctionRow *functionRow(std::uint8_t code)
{
    for (const auto &row : kFunctions)
        if (row.code == code)
            return &row;
    return nullptr;
}

// Bytes a request of `function` must hold before its fields can be read; 0 for a function
// whose fields are never read.
std::size_t minimumLength(std::string_view r, std::uint8_t function)
{
    switch (function) {
    case 15:
        return kMinMultiWrite; // a byte count beyond the data is refused by its own check
    case 16:
        return r.size() < kMinMultiWrite ? kMinMultiWrite
                                         : kMinMultiWrite + static_cast<std::size_t>(byteAt(r, 12));
    default:
        return kMinRequest;
    }
}

} // namespace

std::optional<int> MapModbusAddress(int kind, int address)
{
    if (kind != 0 && kind != 4)
        return std::nullopt;
    for (const auto &row :
         kind == 0 ? std::span<const MapRow>(kCoilMap) : std::span<const MapRow>(kRegisterMap))
        if (inRange(address, row.first, row.last))
            return row.base + row.bytesPerStep * ((address - row.first) / row.divisor);
    return std::nullopt;
}

ModbusTranslation ModbusToPlc(std::string_view request, int stationBox)
{
    ModbusTranslation t;
    if (request.size() < 8)
        return t; // not even a function code: ignored
    const auto function = static_cast<std::uint8_t>(request[7]);
    const FunctionRow *row = functionRow(function);
    if (!row) {
        t.outcome = ModbusOutcome::Exception;
        t.exceptionCode = kIllegalFunction;
        t.message = "Wrong Function!";
        return t;
    }
    if (request.size() < minimumLength(request, function))
        return t;
    t.address = wordAt(request, 8);
    if (function == 3 && wordAt(request, 10) > kMaxReadRegisters) {
        t.outcome = ModbusOutcome::TooManyRegisters;
        return t;
    }
    if (stationBox < 0 || stationBox > 255 || t.address >= kFirstUnmappedAddress) {
        t.outcome = ModbusOutcome::Exception;
        t.exceptionCode = kIllegalAddress;
        return t;
    }

    const Plan plan = row->plan(request, t.address);
    if (plan.exception) {
        t.outcome = ModbusOutcome::Exception;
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
    c.station = stationBox == 0 ? 0 : byteAt(request, 6);
    c.checkStation = stationBox != 0;

    std::string body = plc::hexField(plan.address, 4);
    if (plan.count != 0)
        body += plc::hexField(plan.count, 2);
    for (char b : plan.data)
        body += plc::hexField(static_cast<unsigned char>(b), 2);
    t.frame = plc::buildRequest(c.station, plan.command, body);
    t.outcome = ModbusOutcome::Frame;
    return t;
}

std::optional<std::string> PlcToModbus(std::string_view replyBytes, const ModbusContext &c)
{
    const auto n = replyBytes.size();
    if (c.request.size() < kMinRequest ||
        (n != static_cast<std::size_t>(c.expectedReplyLength) &&
         n != static_cast<std::size_t>(plc::kShortResponseLength)))
        return std::nullopt;
    std::string reply(replyBytes);
    for (char &ch : reply)
        ch = static_cast<char>(ch & 0x7F);
    if (reply[0] != plc::ACK)
        return std::nullopt;
    unsigned sum = 0;
    for (std::size_t i = 1; i + 2 < n; ++i)
        sum += static_cast<unsigned char>(reply[i]);
    if (hexPair(reply, n - 2) != static_cast<int>(sum & 0xFF))
        return std::nullopt;
    if (c.checkStation && hexPair(reply, 1) != byteAt(c.request, 6))
        return std::nullopt;
    if (reply.compare(3, 2, c.command) != 0 || reply.compare(5, 2, "00") != 0)
        return std::nullopt;

    std::string response = c.request.substr(0, 8);
    const bool isRead = functionRow(c.function) && functionRow(c.function)->isRead;
    if (isRead) {
        response += static_cast<char>(c.byteCount);
        // Data characters lie between the status and ETX.
        const std::size_t dataEnd = n - 3;
        for (int i = 0; i < c.byteCount; ++i) {
            const std::size_t at = 7 + 2 * static_cast<std::size_t>(i);
            if (at + 2 > dataEnd)
                return std::nullopt; // fewer bytes than the response would announce
            const int value = hexPair(reply, at);
            if (value < 0)
                return std::nullopt;
            response += static_cast<char>(value);
        }
    } else {
        response += c.request.substr(8, 4);
    }
    response[5] = static_cast<char>((response.size() - 6) & 0xFF);
    return response;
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

std::vector<std::string> MbapFramer::feed(std::string_view bytes)
{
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
    }
    return requests;
}

} // namespace netbridge
