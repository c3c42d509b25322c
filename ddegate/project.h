#pragma once

// The project of the data-exchange server: channels (serial lines or other connections),
// stations (PLCs on a channel) and items (devices served to clients), kept as arrays of plain
// records as they are stored in the project file. A record whose name is empty is a deleted
// slot: it is skipped everywhere and the first such slot is reused by the next add.
//
// Indices are 1-based everywhere outside this header, as the records have always been
// numbered; 0 means "none".

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace ddegate {

struct ItemRecord {
    QString name;             // device name in upper case; also the data-exchange item name
    std::int32_t address = 0; // byte or bit address from GetAddr
    int length = 0;           // 1, 2 or 4; not stored in the file
    char displayFormat = 'D'; // 'D', 'H', 'R' or 'b'
    char size = 'W';          // 'b' bit, 'W' 16-bit word, 'L' 32-bit
    char priority = '2';      // '1' high, '2' middle, '4' low
    char spare = 0;           // stored and read back as it was
    std::int32_t itemKey = 0; // hItem handed to the component
    std::uint32_t ddeHandle = 0;
    std::int32_t value = 0;
    QString valueText;

    bool live() const { return !name.isEmpty(); }
    bool isBit() const { return size == 'b'; }
};

struct StationRecord {
    QString name;
    QString description;
    QString treeKey;
    std::int32_t hStation = 0; // 0 while not connected
    std::uint32_t topicHandle = 0;
    int stationNumber = 0;
    int connected = 0;
    std::vector<ItemRecord> items;

    bool live() const { return !name.isEmpty(); }
};

struct ChannelRecord {
    QString name;
    QString description;
    QString treeKey;
    char connectionType = 'C'; // 'C' COM port, 'M' modem, 'N' TCP/IP network
    char reserved = '0';
    char mode = 'A';     // 'A' ASCII, 'R' RTU
    char dataBits = '7'; // '7' or '8'
    char parity = 'E';   // 'E', 'O' or 'N'
    char stopBits = '1'; // '1' or '2'
    std::int32_t baudRate = 19200;
    QString connection;  // "COM 3" for a COM channel
    QString connection2; // second setting of a modem channel
    std::vector<StationRecord> stations;

    bool live() const { return !name.isEmpty(); }
    // The number after "COM " (the text from its 4th character on); 0 when there is none.
    int portNumber() const;
};

struct ProjectRecord {
    QString name;
    QString description;
    QString treeKey;
    bool changed = false;
    std::vector<ChannelRecord> channels;

    bool live() const { return !name.isEmpty(); }
};

// Limits of the item key: channel indices up to 15 and station indices up to 255 per
// project; counts are 16-bit signed.
inline constexpr int kMaxChannels = 15;
inline constexpr int kMaxStations = 255;
inline constexpr int kMaxItems = 32767;

// The item key of item i of station s of channel c of project p:
// ((p * 16 + c) * 256 + s) * 65536 + i, nullopt when it does not fit a signed 32-bit number or
// an index is outside what the key can carry back (c 1..15, s 1..255, i 1..65535), so a key
// never decodes to another item.
std::optional<std::int32_t> itemKey(int p, int c, int s, int i);

struct ItemIndex {
    int project = 0, channel = 0, station = 0, item = 0;
    bool operator==(const ItemIndex &) const = default;
};
ItemIndex decodeItemKey(std::int32_t key);

// Tree keys: "K" and the indices in hexadecimal joined by "_".
QString projectTreeKey(int p);
QString channelTreeKey(int p, int c);
QString stationTreeKey(int p, int c, int s);

// The index of the slot a new record takes: the first deleted slot, else one past the end.
template <class Record> int freeSlot(const std::vector<Record> &records)
{
    for (std::size_t i = 0; i < records.size(); ++i)
        if (!records[i].live())
            return int(i) + 1;
    return int(records.size()) + 1;
}

// Takes that slot (appending when needed) and returns its 1-based index.
template <class Record> int takeSlot(std::vector<Record> &records)
{
    const int index = freeSlot(records);
    if (index > int(records.size()))
        records.emplace_back();
    else
        records[std::size_t(index - 1)] = Record{};
    return index;
}

template <class Record> int liveCount(const std::vector<Record> &records)
{
    int n = 0;
    for (const Record &r : records)
        n += r.live() ? 1 : 0;
    return n;
}

// The data-exchange topic of a station: channel name, a full stop, station name.
QString topicName(const ChannelRecord &channel, const StationRecord &station);

// The selection the commands work on, and what the grid shows.
struct Selection {
    int project = 0, channel = 0, station = 0, item = 0;
    int viewType = 0; // 1 channels of a project, 2 stations of a channel, 3 items, 4 an item
    QString fileName;
    QString workDir;
};

} // namespace ddegate
