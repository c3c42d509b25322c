// The module list: slots, growth, grid rows, sorting and the auto-refresh countdown.

#include "modcfg/message.h"
#include "modcfg/modulelist.h"

#include <gtest/gtest.h>

using namespace modcfg;

namespace {

// One CP1252 codec both builds the answers and decodes them when stored.
const TextCodec kCodec("CP1252");

// Builds a module's configuration reply with version 1.5.2 and a /24 mask. Protocol defaults to 1
// and status to 0.
QByteArray answer(const QString &host, int protocol = 1, quint8 status = 0)
{
    ModuleRecord r;
    r.host = host;
    r.protocol = qint16(protocol);
    r.status = status;
    r.ver1 = 1; r.ver2 = 5; r.ver3 = 2;
    r.mask = IpToLong("255.255.255.0");
    return buildConfigReply(r, kCodec);
}

// Module n sits at 198.51.100.n.
quint32 address(int n) { return IpToLong(QStringLiteral("198.51.100.%1").arg(n)); }

} // namespace

TEST(ModuleList, TwoPassesOfOneModuleGiveOneRow)
{
    ModuleList list;
    EXPECT_TRUE(list.store(answer("FIRST"), address(20), kCodec));
    // store matches slots by sender address, not by name, so the second answer replaces the first
    // in slot 1. Slots count from 1.
    EXPECT_TRUE(list.store(answer("SECOND"), address(20), kCodec)); // matched by sender
    const auto rows = list.gridRows(ColName, true, nullptr);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].cells[ColName], "SECOND");
    EXPECT_EQ(rows[0].cells[ColIp], "198.51.100.20");
    EXPECT_EQ(rows[0].slot, 1);
    EXPECT_EQ(list.record(1).ip, address(20)); // the sender is the module's address
}

TEST(ModuleList, The31stModuleGrowsTheListTo130Slots)
{
    ModuleList list;
    // The first 30 answers fit the starting capacity. The 31st grows it by 100.
    for (int i = 1; i <= 30; ++i)
        ASSERT_TRUE(list.store(answer(QString("M%1").arg(i)), address(i), kCodec));
    EXPECT_EQ(list.capacity(), 30);
    ASSERT_TRUE(list.store(answer("M31"), address(31), kCodec));
    EXPECT_EQ(list.capacity(), 130);
    EXPECT_EQ(list.FindSlot(address(31)), 31);
    EXPECT_EQ(list.gridRows(ColName, true, nullptr).size(), 31u);
    EXPECT_EQ(list.entry(30).ipText, "198.51.100.30"); // growth keeps what was there
}

TEST(ModuleList, GrowthStopsAboveThirtyThousand)
{
    ModuleList list;
    int grown = 0;
    // Each pass fills every slot with a non-zero address so FreeSlot has to grow the list. 300
    // growths of 100 take 30 slots to 30030, the first capacity above kGrowthLimit.
    while (list.capacity() <= ModuleList::kGrowthLimit) {
        for (int slot = 1; slot <= list.capacity(); ++slot)
            list.entry(slot).ip = quint32(slot);
        ASSERT_NE(list.FreeSlot(), 0);
        ++grown;
    }
    EXPECT_EQ(list.capacity(), 30030);
    for (int slot = 1; slot <= list.capacity(); ++slot)
        list.entry(slot).ip = quint32(slot);
    EXPECT_EQ(list.FreeSlot(), 0); // full and may not grow: the answer is dropped
    EXPECT_FALSE(list.store(answer("LATE"), 0xFFFFFFF0u, kCodec));
    EXPECT_EQ(grown, 300);
}

TEST(ModuleList, ShortAnswersTakeNoSlotAndFindSlotStopsAtTheFirstFree)
{
    ModuleList list;
    // A 124-byte answer is too short and takes no slot.
    EXPECT_FALSE(list.store(answer("X").left(124), address(5), kCodec));
    EXPECT_EQ(list.FindSlot(address(5)), 0);
    EXPECT_EQ(list.FreeSlot(), 1);
    list.store(answer("A"), address(1), kCodec);
    list.store(answer("B"), address(2), kCodec);
    // FindSlot scans from slot 1 and stops at the first slot whose address is 0, so a gap hides
    // every entry after it.
    list.entry(1).ip = 0; // a gap: the scan gives up there
    EXPECT_EQ(list.FindSlot(address(2)), 0);
}

TEST(ModuleList, GridCellsByStatusAndProtocol)
{
    struct Row { int protocol; quint8 status; const char *name; const char *protocolText; };
    // Status 0x10 or 0x11 puts the name in parentheses, while 0x01 does not. Protocols 0 to 2 and
    // 4 have names, and 5 and -1 show blank. The trailing spaces in "PLANT  " are dropped.
    const Row rows[] = {
        {0, 0x00, "PLANT", "Oltan TCP"}, {1, 0x10, "(PLANT)", "Oltan UDP"},
        {2, 0x11, "(PLANT)", "Modbus TCP"}, {4, 0x01, "PLANT", "PW UDP"},
        {5, 0x00, "PLANT", ""},          {-1, 0x00, "PLANT", ""},
    };
    for (const Row &row : rows) {
        ModuleList list;
        list.store(answer("PLANT  ", row.protocol, row.status), address(9), kCodec);
        const auto rows2 = list.gridRows(ColName, true, nullptr);
        ASSERT_EQ(rows2.size(), 1u);
        EXPECT_EQ(rows2[0].cells[ColName], row.name) << row.protocol;
        EXPECT_EQ(rows2[0].cells[ColProtocol], row.protocolText) << row.protocol;
        EXPECT_EQ(rows2[0].cells[ColVersion], "1.5.2");
    }
    // The grid width is six column widths plus 7 × 15 plus 225.
    EXPECT_EQ(ModuleList::gridWidth(), 2000 + 1500 + 1900 + 1500 + 3200 + 1000 + 7 * 15 + 225);
}

TEST(ModuleList, SortAndIncompleteList)
{
    ModuleList list;
    list.store(answer("bravo"), address(3), kCodec);
    list.store(answer("Alpha"), address(1), kCodec);
    list.store(answer("charlie"), address(2), kCodec);
    auto names = [&](int column, bool ascending) {
        QStringList out;
        for (const GridRow &r : list.gridRows(column, ascending, nullptr))
            out << r.cells[ColName];
        return out.join(',');
    };
    EXPECT_EQ(names(ColName, true), "Alpha,bravo,charlie");
    EXPECT_EQ(names(ColName, false), "charlie,bravo,Alpha");
    // Sorting by IP uses the addresses: .1 Alpha, .2 charlie, .3 bravo.
    EXPECT_EQ(names(ColIp, true), "Alpha,charlie,bravo");
    EXPECT_EQ(names(99, true), "Alpha,bravo,charlie"); // an unknown column sorts by name

    bool incomplete = true;
    list.gridRows(ColName, true, &incomplete);
    EXPECT_FALSE(incomplete);
    // An entry no longer found is left out of the rows and marks the list incomplete. clear resets
    // that mark.
    list.entry(2).found = false; // written to and restarting
    EXPECT_EQ(list.gridRows(ColName, true, &incomplete).size(), 2u);
    EXPECT_TRUE(incomplete);
    list.clear();
    list.gridRows(ColName, true, &incomplete);
    EXPECT_FALSE(incomplete);
}

TEST(AutoRefresh, FiveRefreshesAtMostAndThePointerAlwaysComesBack)
{
    AutoRefresh a;
    // The first refresh comes 3000 ms after start. afterRefresh gives 2000 while another refresh
    // is allowed.
    EXPECT_EQ(a.start(), 3000);
    // Still incomplete after every refresh: 2 s apart, five refreshes in all.
    int refreshes = 1;
    // Counting the first refresh, 2000 came back four times before the fifth refresh ended the
    // countdown.
    while (a.afterRefresh(true) == 2000)
        ++refreshes;
    EXPECT_EQ(refreshes, 5);
    EXPECT_FALSE(a.active()); // the pointer is back to normal after the last one

    a.start();
    EXPECT_EQ(a.afterRefresh(true), 2000);
    // Once the list is complete, afterRefresh gives -1 and the countdown stops.
    EXPECT_EQ(a.afterRefresh(false), -1); // the module came back
    EXPECT_FALSE(a.active());
}
