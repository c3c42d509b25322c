/*
 * Carries out the edit dialogs' input on the engine's records. Each apply method reads the
 * engine's selection and runs its checks in order, returning the TextId of the first one that
 * fails before anything changes. It then writes the 1-based record slots and marks the project
 * changed. Data-exchange topics and items, and the PLC component's item registrations, are kept in
 * step with the records: renames republish a station, and changes of port, baud rate or station
 * number reconnect it. readItem reads the selected item back through the component, and applyItem
 * also uses it after a write.
 */
#include "ddegate/editor.h"

#include "ddegate/valueformat.h"

#include "linkdemo/numbertext.h"
#include "platform/portmap.h"

#include <QSerialPort>

#include <bit>

namespace ddegate {

QStringList availableComPorts()
{
    QStringList ports;
    // Each port number is probed by actually opening it read-write. A port held by another program
    // fails to open and so is left out, just like one that does not exist.
    for (int n = platform::kFirstComPort; n <= platform::kLastComPort; ++n) {
        QSerialPort port(platform::serialDevice(n));
        if (port.open(QIODevice::ReadWrite)) {
            port.close();
            // This "COM n" text is the form applyChannel compares with other channels' stored
            // connections.
            ports.append(QStringLiteral("COM %1").arg(n));
        }
    }
    return ports;
}

ItemInput itemInputOf(const ItemRecord &item)
{
    ItemInput in;
    in.name = item.name;
    in.choice = choiceOf(item.displayFormat, item.size);
    // A counter shown as Decimal keeps its 32-bit size from the device, not from the choice.
    if (!item.name.isEmpty() && item.name.front().toUpper() == QLatin1Char('C'))
        in.choice = item.displayFormat;
    in.priority = item.priority;
    in.valueText = item.valueText;
    return in;
}

QString addressText(std::int32_t address)
{
    // The field width is a minimum. For example, 42 gives "00042", and 123456 keeps all six
    // digits.
    return QStringLiteral("%1").arg(address, 5, 10, QLatin1Char('0'));
}

std::optional<std::int32_t> typedValue(const QString &text, char choice)
{
    // Trimming and upper-casing let "h1f" and " H1F " both parse as hex.
    const QString t = text.trimmed().toUpper();
    if (t.startsWith(QLatin1Char('H'))) {
        bool ok = false;
        const qulonglong v = t.mid(1).toULongLong(&ok, 16);
        // The text after 'H' is read in base 16. "H1F" gives 31, and "HFFFFFFFF" fits and becomes
        // -1 once taken as signed. A bare "H", a non-hex digit or anything above 0xFFFFFFFF gives
        // nullopt.
        if (!ok || v > 0xFFFFFFFFull)
            return std::nullopt;
        return std::int32_t(std::uint32_t(v));
    }
    const double number = linkdemo::leadingNumber(t);
    // A real item sends the number's float bit pattern rather than its value. For example, 1.0
    // becomes 0x3F800000.
    if (choice == 'R')
        return std::bit_cast<std::int32_t>(float(number));
    // toLong's nullopt passes straight through. applyItem reports it as an overflow.
    return linkdemo::toLong(number);
}

namespace {

bool sameName(const QString &a, const QString &b)
{
    // Names that differ only in case make one topic for clients, which compare without
    // regard to case.
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

std::optional<TextId> ProjectEditor::applyProject(const ProjectInput &in, bool add)
{
    if (in.name.isEmpty())
        return kTextNameNull;
    auto &projects = m_engine.projects();
    // Index 0 matches no slot, so when adding, every live project is checked for the name. Here
    // project names compare with case, unlike channel and station names.
    const int editing = add ? 0 : m_engine.selection().project;
    for (int p = 1; p <= int(projects.size()); ++p)
        if (p != editing && projects[std::size_t(p - 1)].live() &&
            projects[std::size_t(p - 1)].name == in.name)
            return kTextNameUsed;
    int p = editing;
    if (add) {
        // The new project becomes the selection, with nothing under it selected. The file name and
        // working folder are carried over.
        p = takeSlot(projects);
        projects[std::size_t(p - 1)].treeKey = projectTreeKey(p);
        m_engine.selection() = Selection{p, 0, 0, 0, 1, m_engine.selection().fileName,
                                         m_engine.selection().workDir};
    }
    ProjectRecord *pr = m_engine.project(p);
    // project() gives null for a slot that is not live. When editing, that means the selected
    // project is gone, so nothing changes and no message is given.
    if (!pr && !add)
        return std::nullopt;
    if (!pr) // a new slot whose name is still empty
        pr = &projects[std::size_t(p - 1)];
    pr->name = in.name;
    pr->description = in.description;
    pr->changed = true;
    return std::nullopt;
}

std::optional<TextId> ProjectEditor::applyChannel(const ChannelInput &in, bool add)
{
    Selection &sel = m_engine.selection();
    ProjectRecord *pr = m_engine.project(sel.project);
    if (!pr)
        return std::nullopt;
    if (in.name.isEmpty())
        return kTextNameNull;
    const int editing = add ? 0 : sel.channel;
    const ChannelRecord *current = add ? nullptr : m_engine.channel(sel.project, editing);
    // An empty connection from the dialog keeps the stored one only when editing. When adding, it
    // stays empty.
    const QString connection = in.connection.isEmpty() && current ? current->connection
                                                                  : in.connection;
    for (int c = 1; c <= int(pr->channels.size()); ++c) {
        const ChannelRecord &other = pr->channels[std::size_t(c - 1)];
        // Channel names compare without case, so "Line1" and "LINE1" collide.
        if (c != editing && other.live() && sameName(other.name, in.name))
            return kTextNameUsed;
    }
    for (int c = 1; c <= int(pr->channels.size()); ++c) {
        const ChannelRecord &other = pr->channels[std::size_t(c - 1)];
        // The test compares the stored text, so two channels both on "COM 3" are refused. An empty
        // connection never conflicts with anything.
        if (c != editing && other.live() && !connection.isEmpty() && other.connection == connection)
            return kTextComPortUsed;
    }
    // The limit is tested only when adding, and against the slot index freeSlot reports, before
    // any slot is taken.
    if (add && freeSlot(pr->channels) > kMaxChannels)
        return kTextTooManyChannels;

    int c = editing;
    if (add) {
        c = takeSlot(pr->channels);
        pr->channels[std::size_t(c - 1)].treeKey = channelTreeKey(sel.project, c);
        sel.channel = c;
    }
    ChannelRecord &ch = pr->channels[std::size_t(c - 1)];
    const QString oldName = ch.name;
    // A copy of the whole record from before the edit lets the code tell afterwards whether any
    // field really changed.
    const ChannelRecord before = ch;
    // A baud text that yields no number falls back to 19200.
    const std::int32_t baud = linkdemo::toLong(linkdemo::leadingNumber(in.baudText)).value_or(19200);
    ch.name = in.name;
    ch.description = in.description;
    // An edit with an empty connection keeps the stored type. Otherwise the dialog's tag replaces
    // it.
    ch.connectionType = in.connection.isEmpty() && !add ? ch.connectionType : in.type;
    ch.reserved = '0';
    ch.mode = in.mode;
    // Mode 'R' forces eight data bits, whatever the dialog holds.
    ch.dataBits = in.mode == 'R' ? '8' : in.dataBits;
    ch.parity = in.parity;
    ch.stopBits = in.stopBits;
    bool lineChanged = false;
    // Port and baud rate are stored only for type 'C'. lineChanged is set only for an edit,
    // because a new channel has no connected stations to move.
    if (ch.connectionType == 'C' && (add || connection != ch.connection || baud != ch.baudRate)) {
        ch.connection = connection;
        ch.baudRate = baud;
        lineChanged = !add;
    }
    const bool anything = add || ch.name != before.name || ch.description != before.description ||
                          ch.connection != before.connection || ch.baudRate != before.baudRate ||
                          ch.connectionType != before.connectionType || ch.mode != before.mode ||
                          ch.dataBits != before.dataBits || ch.parity != before.parity ||
                          ch.stopBits != before.stopBits;
    // The change flag is set only when some field differs. Re-applying the same values leaves the
    // project unchanged.
    if (anything)
        m_engine.markChanged(sel.project);
    // The stations' topics carry the channel's name: they follow a new one, so a later delete
    // or close removes what clients see.
    if (!add && oldName != in.name)
        for (int s = 1; m_engine.channel(sel.project, c) &&
                        s <= int(m_engine.channel(sel.project, c)->stations.size());
             ++s)
            if (const StationRecord *st = m_engine.station(sel.project, c, s))
                republishStation(sel.project, c, s, oldName + QLatin1Char('.') + st->name);
    // Every connected station moves to the new port or baud rate. The component keeps a port
    // open, at its old settings, while any station uses it: all go first, so that the first
    // to come back opens the line anew.
    if (lineChanged) {
        // The indices are collected first because disconnectStation clears hStation, which the
        // test here reads. Without this list, the reconnect pass would find nothing.
        std::vector<int> connected;
        for (int s = 1; m_engine.channel(sel.project, c) &&
                        s <= int(m_engine.channel(sel.project, c)->stations.size());
             ++s)
            if (const StationRecord *st = m_engine.station(sel.project, c, s); st && st->hStation)
                connected.push_back(s);
        for (int s : connected)
            m_engine.disconnectStation(sel.project, c, s);
        for (int s : connected)
            m_engine.connectStation(sel.project, c, s);
    }
    return std::nullopt;
}

void ProjectEditor::republishStation(int p, int c, int s, const QString &oldTopic)
{
    StationRecord *st = m_engine.station(p, c, s);
    if (!st)
        return;
    DdeLibrary &dde = m_engine.library();
    // When the library is not loaded, there is nothing to remove or re-add here. The loop below
    // still refreshes each item's key through publishItem.
    const bool up = dde.loaded();
    if (up) {
        // The items are removed under the old topic name before the topic itself.
        for (const ItemRecord &it : st->items)
            if (it.live())
                dde.RemoveItemDDE(m_engine.narrow(oldTopic), m_engine.narrow(it.name));
        dde.RemoveTopicDDE(m_engine.narrow(oldTopic));
        // The new name is built from the current channel and station names, which the caller has
        // already changed.
        st->topicHandle = dde.AddTopicDDE(m_engine.narrow(topicName(*m_engine.channel(p, c), *st)));
    }
    for (int i = 1; i <= int(st->items.size()); ++i)
        if (ItemRecord *it = m_engine.item(p, c, s, i)) {
            // publishItem re-adds the item under the station's current label, giving it a new
            // handle.
            m_engine.publishItem(p, c, s, i);
            // The new item starts from nothing: give it the value known now.
            const std::int32_t value = it->value;
            if (up && it->ddeHandle)
                dde.PostAdviseDDE(it->ddeHandle, value);
        }
}

std::optional<TextId> ProjectEditor::applyStation(const StationInput &in, bool add)
{
    Selection &sel = m_engine.selection();
    ChannelRecord *ch = m_engine.channel(sel.project, sel.channel);
    if (!ch)
        return std::nullopt;
    if (in.name.isEmpty())
        return kTextNameNull;
    const int editing = add ? 0 : sel.station;
    for (int s = 1; s <= int(ch->stations.size()); ++s) {
        const StationRecord &other = ch->stations[std::size_t(s - 1)];
        if (s != editing && other.live() && sameName(other.name, in.name))
            return kTextNameUsed;
    }
    // The duplicate-number test runs before the range test. A text that yields no number skips the
    // duplicate loop and then fails the range check.
    const auto number = linkdemo::toInteger(linkdemo::leadingNumber(in.numberText));
    for (int s = 1; number && s <= int(ch->stations.size()); ++s) {
        const StationRecord &other = ch->stations[std::size_t(s - 1)];
        if (s != editing && other.live() && other.stationNumber == *number)
            return kTextStationNumberUsed;
    }
    // Only the low 8 bits of a number reach the line: 300 would talk to station 44.
    if (!number || *number < 0 || *number > 255)
        return kTextStationNumberRange;
    if (add && freeSlot(ch->stations) > kMaxStations)
        return kTextTooManyStations;

    const int p = sel.project, c = sel.channel;
    if (add) {
        const int s = takeSlot(ch->stations);
        StationRecord &st = ch->stations[std::size_t(s - 1)];
        st.treeKey = stationTreeKey(p, c, s);
        st.name = in.name;
        st.stationNumber = *number;
        st.description = in.description;
        // A new station gets a topic only when the library is loaded. Its items are added later,
        // one by one.
        if (m_engine.library().loaded())
            st.topicHandle = m_engine.library().AddTopicDDE(m_engine.narrow(topicName(*ch, st)));
        sel.station = s;
        m_engine.markChanged(p);
        return std::nullopt;
    }
    const int s = sel.station;
    StationRecord *st = m_engine.station(p, c, s);
    if (!st)
        return std::nullopt;
    st->description = in.description;
    if (st->name != in.name) {
        // The old topic name is taken before the rename, so republishStation can remove what
        // clients still see.
        const QString oldTopic = topicName(*ch, *st);
        st->name = in.name;
        republishStation(p, c, s, oldTopic);
    }
    st = m_engine.station(p, c, s);
    if (st && st->stationNumber != *number) {
        st->stationNumber = *number;
        // A station that is not connected just keeps the new number for its next connect. A
        // connected one reconnects so the line talks to the new number.
        if (st->hStation != 0)
            m_engine.reconnectStation(p, c, s);
    }
    m_engine.markChanged(p);
    return std::nullopt;
}

std::optional<TextId> ProjectEditor::applyItem(const ItemInput &in, bool add)
{
    Selection &sel = m_engine.selection();
    const int p = sel.project, c = sel.channel, s = sel.station;
    StationRecord *st = m_engine.station(p, c, s);
    ChannelRecord *ch = m_engine.channel(p, c);
    if (!st || !ch)
        return std::nullopt;
    // Names are trimmed and upper-cased before any check, so "d100" and "D100" are the same item.
    const QString name = in.name.trimmed().toUpper();
    if (name.isEmpty())
        return kTextNameNull;
    // A bit of a 'D' name is refused at once, before the duplicate and device checks.
    if (name.front() == QLatin1Char('D') && in.choice == 'b')
        return kTextNoBitOfD;
    const int editing = add ? 0 : sel.item;
    for (int i = 1; i <= int(st->items.size()); ++i) {
        const ItemRecord &other = st->items[std::size_t(i - 1)];
        if (i != editing && other.live() && other.name == name)
            return kTextNameUsed;
    }
    if (add && freeSlot(st->items) > kMaxItems)
        return kTextTooManyItems;
    std::optional<std::int32_t> typed;
    // The typed value is parsed and range-checked before anything changes. A parse failure and a
    // value the device cannot hold both give kTextOverflow.
    if (in.valueTyped) {
        typed = typedValue(in.valueText, in.choice);
        if (!typed)
            return kTextOverflow;
    }

    const FormatAndSize fs = formatFromChoice(in.choice, name);
    // A name that is no device would be watched at another device's address.
    const std::optional<int> length = GateEngine::deviceLength(name, fs.size == 'b');
    if (!length)
        return kTextNoSuchDevice;
    if (typed) {
        // The probe carries only what pokeRefusal needs: the name, the size, and the length
        // resolveAddress will give (4 for 'L', else the device's own length).
        ItemRecord probe;
        probe.name = name;
        probe.size = fs.size;
        probe.length = fs.size == 'L' ? 4 : *length;
        if (!GateEngine::pokeRefusal(probe, *typed).isEmpty())
            return kTextOverflow;
    }
    const QString topic = topicName(*ch, *st);
    plclink::commPlcCB *plc = m_engine.component();
    int i = editing;
    if (add) {
        i = takeSlot(st->items);
        sel.item = i;
    } else {
        const ItemRecord *old = m_engine.item(p, c, s, i);
        if (!old)
            return std::nullopt;
        // The old data-exchange name and PLC registration are removed only when the name, format,
        // size or priority differ. They go under the old name and the old address, length and bit
        // flag.
        const bool differs = old->name != name || old->displayFormat != fs.format ||
                             old->size != fs.size || old->priority != in.priority;
        if (differs) {
            if (m_engine.library().loaded())
                m_engine.library().RemoveItemDDE(m_engine.narrow(topic), m_engine.narrow(old->name));
            if (st->hStation != 0 && plc && old->length != 0)
                plc->RemoveItem(st->hStation, old->address, old->length, old->isBit());
        }
    }
    ItemRecord &it = st->items[std::size_t(i - 1)];
    it.displayFormat = fs.format;
    it.size = fs.size;
    it.priority = in.priority;
    it.name = name;
    // resolveAddress gives the record its address and length, with length 0 for a name no device
    // has. publishItem then sets its key and data-exchange handle.
    m_engine.resolveAddress(it);
    m_engine.publishItem(p, c, s, i);

    const std::int32_t h = st->hStation;
    // Only a connected station with a component gets the item registered, written and read back.
    if (h != 0 && plc) {
        m_engine.registerItem(p, c, s, i);
        ItemRecord *live = m_engine.item(p, c, s, i);
        if (typed && live && live->length != 0) {
            bool written = false;
            {
                GateEngine::BusyScope busy(m_engine);
                // The write happens inside BusyScope. written needs both a call without error and
                // a true result.
                const auto r = plc->SetItem(h, live->address, live->length, *typed, live->isBit());
                written = !r.failed() && r.value;
            }
            // Served only once the PLC took it; the read below brings what it holds.
            if (written && (live = m_engine.item(p, c, s, i))) {
                // valueAsRead keeps what the device holds. For example, 0x12345 on a length-2 item
                // becomes 0x2345, which is 9029.
                live->value = GateEngine::valueAsRead(*live, *typed);
                m_engine.postValue(*live);
            }
        }
        // readItem reads the item the selection points at, which is i: add set sel.item, and an
        // edit works on it already.
        readItem();
    }
    m_engine.markChanged(p);
    return std::nullopt;
}

std::optional<QString> ProjectEditor::readItem()
{
    // The selection is copied, so a change made while the read waits still delivers the result to
    // the item that was asked for.
    const Selection sel = m_engine.selection();
    StationRecord *st = m_engine.station(sel.project, sel.channel, sel.station);
    ItemRecord *it = m_engine.item(sel.project, sel.channel, sel.station, sel.item);
    plclink::commPlcCB *plc = m_engine.component();
    if (!st || !it || !plc || it->length == 0)
        return std::nullopt;
    std::int32_t value = 0;
    GateEngine::BusyScope busy(m_engine);
    // The last argument asks GetItem to wait for the reply. BusyScope covers the whole wait.
    const auto r = plc->GetItem(st->hStation, it->address, it->length, value, it->isBit(), true);
    // The record is looked up again after the wait. If it was deleted meanwhile, the read counts
    // as failed.
    it = m_engine.item(sel.project, sel.channel, sel.station, sel.item);
    if (r.failed() || !r.value || !it)
        return std::nullopt;
    it->value = value;
    m_engine.postValue(*it);
    return it->valueText;
}

} // namespace ddegate
