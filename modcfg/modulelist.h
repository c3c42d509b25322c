#pragma once

// The module list: one slot per answering module (slots from 1), a capacity that starts at
// 30 and grows by 100 while it is at most 30000, and the rows of the main window's grid.

#include "modcfg/record.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace modcfg {

struct ModuleEntry {
    bool found = false; // answered in the latest refresh
    quint32 ip = 0;     // 0 = free slot
    QString ipText, maskText, gatewayText;
};

// One grid row: the six shown columns and the hidden slot column.
struct GridRow {
    QStringList cells; // name, IP, MAC, protocol, remark, version
    int slot = 0;
};

enum GridColumn : int { ColName = 0, ColIp, ColMac, ColProtocol, ColRemark, ColVersion, ColSlot };

class ModuleList
{
public:
    static constexpr int kInitialCapacity = 30, kGrowth = 100, kGrowthLimit = 30000;

    ModuleList() { clear(); }

    int capacity() const { return m_capacity; }
    // Empties every slot; the capacity stays as it has grown.
    void clear();

    // The slot holding `ip`, scanning from 1 and giving up at the first free slot; 0 = none.
    int FindSlot(quint32 ip) const;
    // The first free slot, growing the list when every slot is taken; 0 when it may not grow.
    int FreeSlot();
    // Takes a reply of command 1 from `sender` into `slot`: the sender becomes the module's
    // address. False for a short reply ("Receive data is wrong!"), the slot staying free.
    bool StoreAnswer(int slot, const QByteArray &reply, quint32 sender, const TextCodec &codec);
    // FindSlot, else FreeSlot, then StoreAnswer; false when the answer was dropped.
    bool store(const QByteArray &reply, quint32 sender, const TextCodec &codec);
    // Serial read: the reply goes into slot 1 with the address of the block itself.
    bool storeSerial(const QByteArray &reply, const TextCodec &codec);

    ModuleEntry &entry(int slot) { return m_entries[std::size_t(slot)]; }
    const ModuleEntry &entry(int slot) const { return m_entries[std::size_t(slot)]; }
    ModuleRecord &record(int slot) { return m_records[std::size_t(slot)]; }
    const ModuleRecord &record(int slot) const { return m_records[std::size_t(slot)]; }
    bool validSlot(int slot) const { return slot >= 1 && slot <= m_capacity; }
    int foundCount() const;
    // Slots of found modules in slot order.
    std::vector<int> foundSlots() const;

    // ShowData: the rows of found modules sorted by `column` (ascending or descending, stable),
    // and in `incomplete` whether a slot that held a module did not answer this time.
    std::vector<GridRow> gridRows(int column, bool ascending, bool *incomplete) const;
    // The grid's width in twips: the columns plus 15 each plus 225.
    static int gridWidth();
    static const int kColumnWidths[7];

private:
    void grow();

    int m_capacity = kInitialCapacity;
    std::vector<ModuleEntry> m_entries;   // index 0 unused
    std::vector<ModuleRecord> m_records;  // index 0 unused
};

// The grid cells of one record.
QStringList gridCells(const ModuleRecord &record, const ModuleEntry &entry);

// The auto-refresh after a write: first refresh after 3 s, then every 2 s while the list is
// incomplete, at most 5 refreshes; the busy pointer shows from the start until the last.
class AutoRefresh
{
public:
    static constexpr int kFirstDelayMs = 3000, kNextDelayMs = 2000, kCountdown = 5;

    // Starts a countdown; returns the delay to the first refresh.
    int start();
    // After a refresh ran: the delay to the next one, or -1 when done (pointer back to normal).
    int afterRefresh(bool incomplete);
    bool active() const { return m_active; }
    int countdown() const { return m_countdown; }

private:
    int m_countdown = 0;
    bool m_active = false;
};

} // namespace modcfg
