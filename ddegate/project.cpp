/*
 * Packs an item's four 1-based indices into one signed 32-bit key and splits it back, builds
 * hexadecimal tree keys that nest project, channel and station, joins a station's topic name, and
 * reads a channel's port number.
 */
#include "ddegate/project.h"

#include "linkdemo/numbertext.h"

namespace ddegate {

int ChannelRecord::portNumber() const
{
    return linkdemo::toInteger(linkdemo::leadingNumber(connection.mid(3))).value_or(0);
}

std::optional<std::int32_t> itemKey(int p, int c, int s, int i)
{
    if (p < 1 || c < 1 || c > kMaxChannels || s < 1 || s > kMaxStations || i < 1 || i > 0xFFFF)
        return std::nullopt;
    // Example p=1, c=2, s=3, i=4: high=(16+2)*256+3=4611 and the key is 4611*65536+4=302186500,
    // which decodeItemKey splits back into 1, 2, 3, 4.
    const std::int64_t high = (std::int64_t(p) * 16 + c) * 256 + s;
    // Staying below 32768 keeps the key positive; with c and s at their limits this allows
    // projects 1 to 7 and refuses any higher one.
    if (high >= 32768)
        return std::nullopt;
    return std::int32_t(high * 65536 + i);
}

ItemIndex decodeItemKey(std::int32_t key)
{
    const auto u = std::uint32_t(key);
    return {int(u >> 28), int((u >> 24) & 0xF), int((u >> 16) & 0xFF), int(u & 0xFFFF)};
}

QString projectTreeKey(int p)
{
    return QStringLiteral("K%1").arg(p, 0, 16).toUpper();
}

QString channelTreeKey(int p, int c)
{
    return projectTreeKey(p) + QStringLiteral("_%1").arg(c, 0, 16).toUpper();
}

QString stationTreeKey(int p, int c, int s)
{
    return channelTreeKey(p, c) + QStringLiteral("_%1").arg(s, 0, 16).toUpper();
}

QString topicName(const ChannelRecord &channel, const StationRecord &station)
{
    return channel.name + QLatin1Char('.') + station.name;
}

} // namespace ddegate
