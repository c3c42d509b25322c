/*
 * Builds and checks the frames of the PLC link. Requests and responses are assembled from hexField
 * fields, closed by ETX and a checksum over everything after the first character. The memory and
 * bit commands get their data fields from the *RequestData helpers. A reply goes through
 * checkResponse with the request's station and command characters and the length
 * expectedResponseLength gives, and only after an Ok result does responseData cut out the data.
 */
#include "protocol/linkframe.h"

#include <bit>

namespace plc {

namespace {
constexpr char kHexDigits[] = "0123456789ABCDEF";
} // namespace

// Fills digits from the right, four bits at a time, so exactly `width` characters come out and
// higher digits are dropped: 0x1A3 with width 2 gives "A3".
std::string hexField(std::int64_t value, int width)
{
    // Unsigned so the right shifts bring in zeros, also for negative values.
    auto bits = static_cast<std::uint64_t>(value);
    std::string out(static_cast<std::size_t>(width), '0');
    for (int i = width - 1; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kHexDigits[bits & 0xF];
        bits >>= 4;
    }
    return out;
}

std::string checksum(std::string_view summed)
{
    unsigned sum = 0;
    for (char c : summed)
        sum += static_cast<unsigned char>(c);
    // Only the low byte of the sum counts. Example: readRequestData(1, 2) is "000102"; with
    // station "01", command "50" and ETX the summed characters add to 492, and 492 & 0xFF = 236
    // gives "EC".
    return hexField(sum & 0xFF, 2);
}

std::string buildRequest(int station, std::string_view command, std::string_view data)
{
    std::string frame;
    // Eight characters besides the data: STX, station, command, ETX and checksum.
    frame.reserve(8 + data.size());
    frame += STX;
    frame += hexField(station & 0xFF, 2);
    frame += command;
    frame += data;
    frame += ETX;
    // substr(1) skips STX but includes the ETX just appended, so the checksum has to come after
    // ETX.
    frame += checksum(std::string_view(frame).substr(1));
    return frame;
}

std::string buildResponse(int station, std::string_view command, std::string_view status,
                          std::string_view data)
{
    std::string frame;
    // Ten fixed characters besides the data; checkResponse reads the status at offsets 5 and 6, so
    // a status that is not two characters shifts every later field.
    frame.reserve(10 + data.size());
    frame += ACK;
    frame += hexField(station & 0xFF, 2);
    frame += command;
    frame += status;
    frame += data;
    frame += ETX;
    frame += checksum(std::string_view(frame).substr(1));
    return frame;
}

std::string readRequestData(int byteAddress, int count)
{
    // Address 0x1A00 with count 4 gives "1A0004".
    return hexField(byteAddress, 4) + hexField(count, 2);
}

std::string writeRequestData(int byteAddress, std::string_view dataHex)
{
    // The count field is the number of bytes, two hex characters each; an odd-length dataHex
    // rounds down.
    return hexField(byteAddress, 4) + hexField(static_cast<int>(dataHex.size() / 2), 2)
           + std::string(dataHex);
}

std::string bitRequestData(int bitAddress)
{
    return hexField(bitAddress, 4);
}

// Fixed totals for single commands; any command not listed counts as a reply without data, 10
// characters.
int expectedResponseLength(std::string_view command, int readCount)
{
    if (command == "03")
        return 14;
    if (command == "15")
        return 12;
    // readCount 3 gives 10 + 2 * 3 = 16.
    if (command == "50" || command == "51")
        return responseLength(readCount);
    if (command == "12")
        return 202;
    if (command == "20")
        return 25;
    return kShortResponseLength;
}

ResponseCheck checkResponse(std::string_view response, std::string_view stationChars,
                            std::string_view command, int expectedLength)
{
    const auto n = static_cast<int>(response.size());
    auto fail = [](LinkResult r) { return ResponseCheck{r, {}}; };
    if (n == 0)
        return fail(LinkResult::NoResponse);
    // An error reply is 10 characters whatever length was expected, so that length always passes
    // here; a shorter expectedLength is caught by the second length test.
    if (n != expectedLength && n != kShortResponseLength)
        return fail(LinkResult::WrongLength);
    if (response[0] != ACK)
        return fail(LinkResult::NoAck);
    // n is at least 10 from here on unless the caller expected a shorter frame.
    if (n < kShortResponseLength)
        return fail(LinkResult::WrongLength);
    // Compared as characters, so stationChars has to be in hexField's uppercase form.
    if (response.substr(1, 2) != stationChars)
        return fail(LinkResult::WrongStation);
    if (response.substr(3, 2) != command)
        return fail(LinkResult::WrongCommand);

    const auto status = response.substr(5, 2);
    const bool good = status == "00";
    // Position (1-based) of ETX: N-2 for a good response, 8 for an error response.
    const int etxIndex = good ? n - 3 : 7;
    // For a good 14-character reply etxIndex is 11; for an error reply it is 7, which for a
    // 10-character reply equals n - 3 as well.
    if (response[static_cast<std::size_t>(etxIndex)] != ETX)
        return fail(LinkResult::NoEtx);
    // Indices 1 through etxIndex: station to ETX inclusive, the same span buildResponse sums.
    const auto summed = response.substr(1, static_cast<std::size_t>(etxIndex));
    const auto sent = response.substr(static_cast<std::size_t>(etxIndex) + 1, 2);
    if (checksum(summed) != sent)
        return fail(LinkResult::BadChecksum);
    // A good 10-character reply passes even where data was asked for (it is a whole, valid
    // frame); it carries no data, and a caller that needs data checks what it got.
    if (good)
        return {LinkResult::Ok, {}};
    // Keeps the two status characters so linkResultText can look up the PLC's code.
    return {LinkResult::PlcError, std::string(status)};
}

std::string_view responseData(std::string_view response)
{
    if (response.size() <= static_cast<std::size_t>(kShortResponseLength))
        return {};
    // For a 14-character reply this is substr(7, 4): the characters between the status and ETX.
    return response.substr(7, response.size() - kShortResponseLength);
}

char withEvenParity(char c)
{
    return withParityBit(c, 'e');
}

std::string addEvenParity(std::string_view frame)
{
    std::string out(frame);
    // Each character keeps its low seven bits and gets a new bit 7, so an original high bit is
    // lost.
    for (char &c : out)
        c = withEvenParity(c);
    return out;
}

std::string stripParity(std::string_view received)
{
    std::string out(received);
    // Clears bit 7 without comparing it with the parity; a wrong parity bit passes unnoticed.
    for (char &c : out)
        c = withoutParityBit(c);
    return out;
}

} // namespace plc
