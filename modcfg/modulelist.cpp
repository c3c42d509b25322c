/*
 * Keeps discovered modules in two parallel vectors indexed by slot: entries for what the grid
 * shows and records for the parsed configuration, with index 0 never used. store puts each network
 * answer into the sender's existing slot, or else into the first free one, growing both vectors
 * when every slot is taken. gridRows turns the found slots into sorted grid rows. AutoRefresh is a
 * separate countdown that picks the delay before each refresh after a write.
 */
#include "modcfg/modulelist.h"

#include "modcfg/message.h"

#include <algorithm>

namespace modcfg {

// Widths in twips for the seven grid columns; the last one, the hidden slot column, is 0 wide.
const int ModuleList::kColumnWidths[7] = {2000, 1500, 1900, 1500, 3200, 1000, 0};

void ModuleList::clear()
{
    // Every slot goes back to its default, so each ip is 0 (free) and found is false. The size
    // follows the capacity as grown, plus one for the unused index 0.
    m_entries.assign(std::size_t(m_capacity) + 1, ModuleEntry{});
    m_records.assign(std::size_t(m_capacity) + 1, ModuleRecord{});
}

void ModuleList::grow()
{
    // Only the capacity grows: existing slots keep their contents and the new ones start free.
    m_capacity += kGrowth;
    m_entries.resize(std::size_t(m_capacity) + 1);
    m_records.resize(std::size_t(m_capacity) + 1);
}

int ModuleList::FindSlot(quint32 ip) const
{
    // The search ends at the first free slot, because FreeSlot always fills the lowest free slot
    // first.
    for (int slot = 1; slot <= m_capacity; ++slot) {
        if (m_entries[std::size_t(slot)].ip == 0)
            return 0;
        if (m_entries[std::size_t(slot)].ip == ip)
            return slot;
    }
    return 0;
}

int ModuleList::FreeSlot()
{
    for (int slot = 1; slot <= m_capacity; ++slot)
        if (m_entries[std::size_t(slot)].ip == 0)
            return slot;
    // Growth ends once capacity is above kGrowthLimit. Starting at 30 and adding 100 each time,
    // the last growth happens at 29930 and gives 30030; after that this returns 0.
    if (m_capacity > kGrowthLimit)
        return 0;
    const int first = m_capacity + 1;
    grow();
    return first;
}

bool ModuleList::StoreAnswer(int slot, const QByteArray &reply, quint32 sender,
                             const TextCodec &codec)
{
    if (!validSlot(slot))
        return false;
    ModuleRecord &record = m_records[std::size_t(slot)];
    // parseConfigReply changes nothing when it fails, so the slot keeps ip 0 and stays free.
    if (!parseConfigReply(reply, codec, record))
        return false;
    // The address the answer came from replaces the one inside the block and becomes the key
    // FindSlot looks for.
    record.ip = sender;
    ModuleEntry &e = m_entries[std::size_t(slot)];
    e.found = true;
    e.ip = sender;
    e.ipText = LongToIp(record.ip);
    e.maskText = LongToIp(record.mask);
    e.gatewayText = LongToIp(record.gateway);
    return true;
}

bool ModuleList::store(const QByteArray &reply, quint32 sender, const TextCodec &codec)
{
    // A short answer must not take a slot, nor grow the list.
    if (reply.size() < kConfigReplyMinSize || sender == 0)
        return false;
    // A module answering again lands in its old slot; a new one takes the first free slot.
    int slot = FindSlot(sender);
    if (slot == 0)
        slot = FreeSlot();
    return slot != 0 && StoreAnswer(slot, reply, sender, codec);
}

bool ModuleList::storeSerial(const QByteArray &reply, const TextCodec &codec)
{
    if (reply.size() < kConfigReplyMinSize)
        return false;
    // A serial reply has no sender, so the address read from the block at offset 8 is used, and
    // slot 1 is overwritten on each read.
    return StoreAnswer(1, reply, readIp(reply, 8), codec);
}

int ModuleList::foundCount() const
{
    // begin() + 1 skips the unused index 0.
    return int(std::count_if(m_entries.begin() + 1, m_entries.end(),
                             [](const ModuleEntry &e) { return e.found; }));
}

std::vector<int> ModuleList::foundSlots() const
{
    std::vector<int> found;
    for (int slot = 1; slot <= m_capacity; ++slot)
        if (m_entries[std::size_t(slot)].found)
            found.push_back(slot);
    return found;
}

QStringList gridCells(const ModuleRecord &r, const ModuleEntry &e)
{
    QString name = r.host.trimmed();
    if (r.status & kStatusNameInUse)
        name = "(" + name + ")";
    return {name, e.ipText, macText(r.mac), protocolName(r.protocol), r.remark.trimmed(),
            versionText(r)};
}

std::vector<GridRow> ModuleList::gridRows(int column, bool ascending, bool *incomplete) const
{
    std::vector<GridRow> rows;
    bool missing = false;
    for (int slot = 1; slot <= m_capacity; ++slot) {
        const ModuleEntry &e = m_entries[std::size_t(slot)];
        const ModuleRecord &r = m_records[std::size_t(slot)];
        // A slot that did not answer this time but still holds an address, a second name or a
        // second address marks the result incomplete.
        if (e.found)
            rows.push_back({gridCells(r, e), slot});
        else if (e.ip != 0 || !r.name2.trimmed().isEmpty() || r.addr2 != 0)
            missing = true;
    }
    if (incomplete)
        *incomplete = missing;
    // An out-of-range column falls back to sorting by name.
    if (column < ColName || column > ColSlot)
        column = ColName;
    auto key = [column](const GridRow &row) {
        // Slot numbers are zero-padded to six digits so that text comparison orders them by
        // number, e.g. 000009 before 000010.
        return column == ColSlot ? QString::number(row.slot).rightJustified(6, '0')
                                 : row.cells[column];
    };
    // Rows are collected in slot order, so the stable, case-insensitive sort leaves rows with
    // equal keys in slot order.
    std::stable_sort(rows.begin(), rows.end(), [&](const GridRow &a, const GridRow &b) {
        const int c = QString::compare(key(a), key(b), Qt::CaseInsensitive);
        return ascending ? c < 0 : c > 0;
    });
    return rows;
}

int ModuleList::gridWidth()
{
    // The widths add up to 11100, plus 7 × 15 and 225, for a total of 11430 twips.
    int width = 225;
    for (int w : kColumnWidths)
        width += w + 15;
    return width;
}

int AutoRefresh::start()
{
    m_countdown = kCountdown;
    m_active = true;
    return kFirstDelayMs;
}

// The countdown only runs while the list stays incomplete. Starting from 5, the call returns 2000
// ms while the value before the decrement is 2 or more, so four more refreshes follow the first. A
// complete list stops it at once.
int AutoRefresh::afterRefresh(bool incomplete)
{
    if (!m_active)
        return -1;
    if (incomplete && m_countdown > 0) {
        const int before = m_countdown--;
        if (before >= 2)
            return kNextDelayMs;
    }
    // No further refresh: the pointer goes back to normal, also after the last countdown step.
    m_active = false;
    return -1;
}

} // namespace modcfg
