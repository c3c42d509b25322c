/*
 * Implements the commPlcCB component and its PollState extension over a per-thread LinkEngine that
 * holds the ports, station slots and their memory images. Each method decodes the station handle
 * and checks port, slot, length and address range. Expected failures go to the box-or-strErrMsg
 * channel; errors of the call come back in the result. Connect opens a port and probes the station
 * before taking a slot. Polling and direct reads then fill the image, and a replyChecked handler
 * marks which bytes good replies read, which is what ValueRead answers from. The factory,
 * createComponent and canUnloadNow expose the class to the registry.
 */
#include "plclink/commplccbobject.h"

#include "plclink/linkengine.h"
#include "plclink/plctexts.h"
#include "platform/messages.h"
#include "platform/portmap.h"
#include "platform/serialline.h"
#include "protocol/devicename.h"
#include "protocol/linkframe.h"
#include "protocol/linkvalue.h"

#include <algorithm>
#include <atomic>
#include <limits>

namespace plclink {

namespace {

// State shared by every object created on one thread. Because it is thread_local, objects on
// different threads never see each other's engine, ports or read marks.
struct ThreadState {
    LinkEngine *engine = nullptr;
    // Live objects on this thread. The destructor drops the engine when this reaches zero.
    int objects = 0;
    // Per port and slot, which bytes of the image were read from the PLC since the slot was
    // taken, or since the device over them was registered (PollState::ValueRead).
    std::array<std::array<std::vector<bool>, kSlotsPerPort>, kPortCount + 1> read;
};
thread_local ThreadState t_state;

// Process-wide counts that canUnloadNow tests. They are live objects on any thread and the net
// number of lockServer(true) calls.
std::atomic<int> g_objects{0};
std::atomic<int> g_locks{0};

// Numbers of the errors a call itself can fail with.
constexpr int kErrInvalidArgument = 5;
constexpr int kErrOverflow = 6;
constexpr int kErrOutOfRange = 9;

// D9001, read from a station as its presence test.
constexpr int kPresenceAddress = 0x1602;
constexpr int kPresenceLength = 2;

CallError overflow(const std::string &why)
{
    return {kErrOverflow, QString::fromStdString(why)};
}

// Gives the marks of a port 1..kPortCount and slot 0..kSlotsPerPort-1, or nullptr outside those
// ranges. Callers holding a bad handle therefore change or read nothing.
std::vector<bool> *readMarks(int port, int slot)
{
    if (port < 1 || port > kPortCount || slot < 0 || slot >= kSlotsPerPort)
        return nullptr;
    return &t_state.read[static_cast<std::size_t>(port)][static_cast<std::size_t>(slot)];
}

void setRead(int port, int slot, std::int32_t from, int count, bool read)
{
    std::vector<bool> *marks = readMarks(port, slot);
    if (!marks)
        return;
    // The vector is sized to the whole image, kLastByte + 1 marks, on the first write after it was
    // cleared.
    if (marks->empty())
        marks->assign(static_cast<std::size_t>(kLastByte) + 1, false);
    // The range is clipped to 0..kLastByte. For example, from = -2 with count = 4 marks only bytes
    // 0 and 1, and a range running past the image stops at kLastByte.
    for (std::int32_t a = std::max(from, 0); a < from + count && a <= kLastByte; ++a)
        (*marks)[static_cast<std::size_t>(a)] = read;
}

// A new engine forgets what the old one read, and notes what each good reply reads.
LinkEngine *makeEngine()
{
    // Clearing every slot makes a replacement engine start with nothing marked read. ValueRead
    // then sees empty vectors and answers false until replies arrive.
    for (auto &port : t_state.read)
        for (auto &slot : port)
            slot.clear();
    auto *e = new LinkEngine;
    // The byte count of a good reply comes from its expected length: each data byte beyond the
    // short response takes two characters. So an expected length of kShortResponseLength + 8 marks
    // 4 bytes from blockStart in the slot that was asked.
    QObject::connect(e, &LinkEngine::replyChecked, e, [e](int number, bool good) {
        const LinkEngine::Port *p = e->port(number);
        if (good && p)
            setRead(number, p->requestSlot, p->blockStart,
                    (p->expectedLength - plc::kShortResponseLength) / 2, true);
    });
    return e;
}

// Creates the thread's engine when none exists, so every method can rely on having one.
LinkEngine &engine()
{
    if (!t_state.engine)
        t_state.engine = makeEngine();
    return *t_state.engine;
}

class CommPlcCBObject final : public platform::RefCounted<commPlcCB>, public PollState
{
public:
    // Each new object hands the thread's current engine to drop() and makes a fresh one. Ports and
    // stations taken through earlier objects on this thread are no longer in the engine, and all
    // read marks are cleared.
    CommPlcCBObject()
    {
        if (t_state.engine)
            t_state.engine->drop();
        t_state.engine = makeEngine();
        ++t_state.objects;
        ++g_objects;
    }

    // A PollState request adds one reference, which the caller must release. Any other id is
    // answered by the commPlcCB base.
    void *queryInterface(const char *interfaceId) override
    {
        if (!platform::Component::sameId(interfaceId, PollState::kInterfaceId))
            return RefCounted<commPlcCB>::queryInterface(interfaceId);
        addRef();
        return static_cast<PollState *>(this);
    }
    // Both bases declare addRef and release. These overrides send calls made through either
    // interface to the single count of RefCounted<commPlcCB>.
    unsigned long addRef() override { return RefCounted<commPlcCB>::addRef(); }
    unsigned long release() override { return RefCounted<commPlcCB>::release(); }

    CallResult<std::int32_t> Connect(int intComPort, int intStationNum,
                                     std::int32_t lngBaudRate) override;
    CallResult<bool> Disconnect(std::int32_t hStation) override;
    CallError GetAddr(const QString &strName, std::int32_t &lngAddr, int &intLen,
                      bool blnContact) override;
    CallResult<bool> AddItem(std::int32_t hStation, std::int32_t hItem, std::int32_t lngAddr,
                             int intLen, bool blnContact) override;
    CallResult<bool> RemoveItem(std::int32_t hStation, std::int32_t lngAddr, int intLen,
                                bool blnContact) override;
    CallResult<bool> GetItem(std::int32_t hStation, std::int32_t lngAddr2, int intLen,
                             std::int32_t &lngVal, bool blnContact, bool blnWait) override;
    CallResult<bool> SetItem(std::int32_t hStation, std::int32_t lngAddr2, int intLen,
                             std::int32_t lngVal, bool blnContact) override;
    CallResult<bool> RegAdivse(std::int32_t hStation, const QString &strName,
                               AdviseSink *Caller, bool blnReg) override;

    bool get_blnShowMsgBox() override { return m_showMsgBox; }
    void put_blnShowMsgBox(bool blnF) override { m_showMsgBox = blnF; }
    QString get_strErrMsg() override { return m_errMsg; }

    bool ValueRead(std::int32_t hStation, std::int32_t lngAddr, int intLen,
                   bool blnContact) override;

private:
    // Private, so the object ends only through release when its count reaches zero.
    ~CommPlcCBObject() override
    {
        // Every port is closed; the shared state goes with the thread's last object.
        --g_objects;
        if (--t_state.objects <= 0 && t_state.engine) {
            t_state.engine->drop();
            t_state.engine = nullptr;
            t_state.objects = 0;
        } else if (t_state.engine) {
            // With other objects still alive on the thread, this one closes every port
            // 1..kPortCount, including ports those objects connected, but keeps the engine.
            for (int n = 1; n <= kPortCount; ++n)
                t_state.engine->closePort(n);
        }
    }

    // The message channel: a box while blnShowMsgBox is True, else strErrMsg.
    void report(const QString &text)
    {
        if (m_showMsgBox)
            platform::showMessage(text, componentTitle(), platform::MessageIcon::Exclamation);
        else
            m_errMsg = text;
    }

    // The checks AddItem, RemoveItem and RegAdivse share: the slot the handle names, or
    // nullptr after reporting 101, 102 or 104.
    StationSlot *checkedSlot(std::int32_t hStation)
    {
        // The checks run in a fixed order: port, then in use, then slot. A port number outside the
        // table reports 101 even if the station would also be unknown.
        const StationHandle h = decodeStationHandle(hStation);
        LinkEngine::Port *p = engine().port(h.port);
        if (!p) {
            report(componentText(kMsgBadPort));
            return nullptr;
        }
        if (!LinkEngine::inUse(*p)) {
            report(componentText(kMsgConnectFirst));
            return nullptr;
        }
        StationSlot *s = engine().slotOf(h);
        if (!s)
            report(componentText(kMsgNoStation));
        return s;
    }

    // The one length rule of AddItem, RemoveItem, GetItem and SetItem: 1, 2 or 4 bytes
    // (a bit device's length is 1). Reports 106 for any other.
    bool lengthAllowed(int len)
    {
        if (len == 1 || len == 2 || len == 4)
            return true;
        // The rejected length is appended, so a length of 3 reports the 106 text followed by "
        // (3)".
        report(componentText(kMsgBadLength) + QStringLiteral(" (%1)").arg(len));
        return false;
    }

    // Whether a device lies inside the tables; reports 105 when it does not.
    bool inTables(std::int32_t addr, int len, bool contact)
    {
        // A bit device is checked as a single bit address; a value device is checked over all its
        // len bytes.
        if (contact ? bitInTables(addr) : bytesInTables(addr, len))
            return true;
        report(componentText(kMsgOutOfImage));
        return false;
    }

    // Messages are shown as boxes until the client sets blnShowMsgBox to False.
    bool m_showMsgBox = true;
    QString m_errMsg;
};

CallResult<std::int32_t> CommPlcCBObject::Connect(int intComPort, int intStationNum,
                                                  std::int32_t lngBaudRate)
{
    // Cleared first, so strErrMsg after this call holds this call's message or nothing.
    m_errMsg.clear();
    LinkEngine &e = engine();
    LinkEngine::Port *p = e.port(intComPort);
    if (!p) {
        report(componentText(kMsgBadPort));
        return {};
    }
    // Only the low 8 bits reach the wire; the handle keeps exactly those, so a number above
    // 255 cannot spill into the handle's port field.
    const int station = intStationNum & 0xFF;
    // The presence probe runs only when the port is not yet in use. A second station on an open
    // port takes a slot with no exchange and is never asked whether it answers.
    if (!LinkEngine::inUse(*p)) {
        QString why;
        // The reason the open failed is collected in why, but the message carries only the port
        // number.
        if (!e.openPort(intComPort, lngBaudRate, &why)) {
            report(componentText(kMsgOpenFailed) + QStringLiteral(" (COM %1)").arg(intComPort));
            return {};
        }
        // The probe blocks in exchange with the link timing. On a failed reply the port is closed
        // again, so it is not left open with no station on it.
        const auto r = platform::exchange(*p->line, station, "51",
                                          plc::readRequestData(kPresenceAddress, kPresenceLength),
                                          plc::responseLength(kPresenceLength),
                                          platform::kPlcLinkTiming);
        if (!r.ok()) {
            e.closePort(intComPort);
            // The station asked is the number's low 8 bits, as they went on the wire.
            report(componentText(kMsgNoStation) + QStringLiteral("(SN %1)").arg(station));
            return {};
        }
        // Marks the port as probed; GetItem refuses ports without this flag.
        p->connected = true;
    }
    // A negative slot means all kSlotsPerPort slots of the port are taken. The call then returns
    // error 9 and handle 0, and the port is not closed.
    const int slot = e.takeSlot(intComPort, station);
    if (slot < 0)
        return {0, {kErrOutOfRange, QStringLiteral("Subscript out of range: COM %1 has %2 stations")
                                        .arg(intComPort)
                                        .arg(kSlotsPerPort)}};
    // A freshly taken slot starts with no byte marked read, whatever a station in it read before.
    setRead(intComPort, slot, 0, kLastByte + 1, false);
    e.startPolling(intComPort, kFirstTickMs);
    // For example, port 3, station 1, slot 0 gives 3*4096 + 1*16 + 0 = 12304.
    return {makeStationHandle(intComPort, station, slot), {}};
}

CallResult<bool> CommPlcCBObject::Disconnect(std::int32_t hStation)
{
    const StationHandle h = decodeStationHandle(hStation);
    LinkEngine &e = engine();
    LinkEngine::Port *p = e.port(h.port);
    // A port outside the table is the only case that returns False, and it reports no message.
    if (!p)
        return {false, {}};
    // A handle whose slot holds no station changes no slot. The port is still closed below when
    // none of its slots is active.
    if (StationSlot *s = e.slotOf(h)) {
        s->active = false;
        s->adviseOn = false;
        s->caller.reset();
    }
    const bool anyActive =
        std::any_of(p->stationSlots.begin(), p->stationSlots.end(), [](const auto &s) { return s->active; });
    if (!anyActive)
        e.closePort(h.port);
    return {true, {}};
}

CallError CommPlcCBObject::GetAddr(const QString &strName, std::int32_t &lngAddr, int &intLen,
                                   bool blnContact)
{
    const std::string name = strName.toStdString();
    // A bit name that cannot be mapped gives error 6 when its number is too large, else error 5.
    // The outputs then keep the caller's values.
    if (blnContact) {
        const plc::DeviceAddress a = plc::bitAddressOf(name);
        if (!a.ok)
            return plc::parseDeviceName(name).tooLarge
                       ? overflow(a.error)
                       : CallError{kErrInvalidArgument, QString::fromStdString(a.error)};
        lngAddr = a.address;
        intLen = 1;
        return {};
    }
    // Unknown letters are reported through the message channel by the callback. Any failure the
    // mapper returns becomes error 6.
    const plc::DeviceAddress a = plc::byteAddressOf(
        name, [this](const std::string &message) { report(QString::fromStdString(message)); });
    if (!a.ok)
        return overflow(a.error);
    lngAddr = a.address;
    intLen = a.length;
    return {};
}

CallResult<bool> CommPlcCBObject::AddItem(std::int32_t hStation, std::int32_t hItem,
                                          std::int32_t lngAddr, int intLen, bool blnContact)
{
    m_errMsg.clear();
    StationSlot *s = checkedSlot(hStation);
    if (!s || !lengthAllowed(intLen) || !inTables(lngAddr, intLen, blnContact))
        return {false, {}};
    LinkEngine::addItem(*s, hItem, lngAddr, intLen, blnContact);
    // The device's value counts as read again only after its next read.
    const StationHandle h = decodeStationHandle(hStation);
    // A bit device clears the mark of the byte holding it; for example, bit address 21 lies in
    // byte 21/8 = 2.
    if (blnContact)
        setRead(h.port, h.slot, lngAddr / 8, 1, false);
    else
        setRead(h.port, h.slot, lngAddr, intLen, false);
    return {true, {}};
}

CallResult<bool> CommPlcCBObject::RemoveItem(std::int32_t hStation, std::int32_t lngAddr,
                                             int intLen, bool blnContact)
{
    m_errMsg.clear();
    StationSlot *s = checkedSlot(hStation);
    if (!s || !lengthAllowed(intLen) || !inTables(lngAddr, intLen, blnContact))
        return {false, {}};
    LinkEngine::removeItem(*s, lngAddr, intLen, blnContact);
    return {true, {}};
}

CallResult<bool> CommPlcCBObject::GetItem(std::int32_t hStation, std::int32_t lngAddr2,
                                          int intLen, std::int32_t &lngVal, bool blnContact,
                                          bool blnWait)
{
    m_errMsg.clear();
    const StationHandle h = decodeStationHandle(hStation);
    LinkEngine &e = engine();
    // A handle of port 17 or above fails like any other bad port instead of reaching past
    // the port table.
    if (h.port > kPortCount) {
        report(componentText(kMsgBadPort));
        return {false, {}};
    }
    LinkEngine::Port *p = e.port(h.port);
    // A port outside the table, or one never probed by Connect, returns False without a message.
    if (!p || !p->connected)
        return {false, {}};
    if (!LinkEngine::inUse(*p)) {
        report(componentText(kMsgConnectFirst));
        return {false, {}};
    }
    if (!lengthAllowed(intLen))
        return {false, {}};
    // For a bit, the byte is the bit address divided by 8. The bit inside it is picked after the
    // read from the remainder.
    const std::int32_t byteAddr = blnContact ? lngAddr2 / 8 : lngAddr2;
    // The second check covers the intLen bytes actually read from byteAddr. For a bit read with
    // intLen 2 or 4, those bytes reach past the bit's own byte.
    if (!inTables(lngAddr2, intLen, blnContact) || !bytesInTables(byteAddr, intLen))
        return {false, {}};

    std::int32_t value = 0;
    bool ok = false;
    if (blnWait) {
        const auto r = e.directExchange(h.port, h.station, "51",
                                        plc::readRequestData(byteAddr, intLen),
                                        plc::responseLength(intLen));
        if (!r.ok())
            return {false, {}};
        const auto bytes = plc::hexToBytes(r.data());
        // A reply that does not decode to exactly intLen bytes makes the call False and leaves the
        // image untouched.
        if (!bytes || static_cast<int>(bytes->size()) != intLen)
            return {false, {}};
        // The bytes go into the slot the handle names. When that slot no longer holds the station,
        // they go into another slot of the same station on the port. With neither, the value is
        // still returned but not stored.
        StationSlot *s = e.slotOf(h);
        if (!s)
            s = e.slotWithStation(h.port, h.station);
        if (s) {
            std::copy(bytes->begin(), bytes->end(),
                      s->image.begin() + static_cast<std::ptrdiff_t>(byteAddr));
            const auto &taken = p->stationSlots;
            // The slot's index is found by comparing pointers, because read marks are kept by slot
            // index, not by slot object.
            for (std::size_t i = 0; i < taken.size(); ++i)
                if (taken[i].get() == s)
                    setRead(h.port, static_cast<int>(i), byteAddr, intLen, true);
        }
        value = plc::valueFromBytes(bytes->data(), intLen);
        ok = true;
    } else {
        StationSlot *s = e.slotOf(h);
        if (!s)
            return {false, {}};
        // No exchange here: the value comes from the image and is returned even when ok is False.
        value = plc::valueFromBytes(&s->image[static_cast<std::size_t>(byteAddr)], intLen);
        ok = s->communicating;
    }
    // For example, bit address 21 reads byte 2, then takes (value >> 5) & 1.
    if (blnContact)
        value = (value >> (lngAddr2 % 8)) & 1;
    lngVal = value;
    return {ok, {}};
}

CallResult<bool> CommPlcCBObject::SetItem(std::int32_t hStation, std::int32_t lngAddr2,
                                          int intLen, std::int32_t lngVal, bool blnContact)
{
    m_errMsg.clear();
    const StationHandle h = decodeStationHandle(hStation);
    LinkEngine &e = engine();
    LinkEngine::Port *p = e.port(h.port);
    if (!p) {
        report(componentText(kMsgBadPort));
        return {false, {}};
    }
    if (!LinkEngine::inUse(*p)) {
        report(componentText(kMsgConnectFirst));
        return {false, {}};
    }
    if (!lengthAllowed(intLen))
        return {false, {}};
    std::string command, data;
    if (blnContact) {
        if (!inTables(lngAddr2, 1, true))
            return {false, {}};
        command = lngVal != 0 ? "70" : "71";
        data = plc::bitRequestData(lngAddr2);
    } else {
        if (!inTables(lngAddr2, intLen, false))
            return {false, {}};
        // A 1-byte write accepts -32768..32767. Anything outside gives error 6 before any
        // exchange. Wider lengths take any 32-bit value.
        if (intLen == 1 && (lngVal < std::numeric_limits<std::int16_t>::min()
                            || lngVal > std::numeric_limits<std::int16_t>::max()))
            return {false, overflow("Overflow: " + std::to_string(lngVal) + " does not fit a 16-bit integer")};
        command = "61";
        data = plc::writeRequestData(lngAddr2, plc::encodeValue(lngVal, intLen));
    }
    // Only a short acknowledgement is expected back; the result is whether it came.
    const auto r = e.directExchange(h.port, h.station, command, data,
                                    plc::kShortResponseLength);
    return {r.ok(), {}};
}

bool CommPlcCBObject::ValueRead(std::int32_t hStation, std::int32_t lngAddr, int intLen,
                                bool blnContact)
{
    const StationHandle h = decodeStationHandle(hStation);
    LinkEngine &e = engine();
    const LinkEngine::Port *p = e.port(h.port);
    const StationSlot *s = p ? e.slotOf(h) : nullptr;
    // While a reply is being processed its bytes are marked read but not all stored yet.
    if (!s || !s->active || p->processing)
        return false;
    // Bounds are checked before indexing, so the loop below stays inside the kLastByte + 1 marks.
    if (blnContact ? !bitInTables(lngAddr) : !bytesInTables(lngAddr, intLen))
        return false;
    const std::int32_t from = blnContact ? lngAddr / 8 : lngAddr;
    const int count = blnContact ? 1 : intLen;
    const std::vector<bool> *marks = readMarks(h.port, h.slot);
    // Empty marks mean the slot was cleared and nothing has been read into it since.
    if (!marks || marks->empty())
        return false;
    for (std::int32_t a = from; a < from + count; ++a)
        if (!(*marks)[static_cast<std::size_t>(a)])
            return false;
    return true;
}

CallResult<bool> CommPlcCBObject::RegAdivse(std::int32_t hStation, const QString &strName,
                                            AdviseSink *Caller, bool blnReg)
{
    Q_UNUSED(strName);
    m_errMsg.clear();
    StationSlot *s = checkedSlot(hStation);
    if (!s)
        return {false, {}};
    if (blnReg) {
        // Caller gets one reference here, and adopt takes it over without adding another. A null
        // Caller stores an empty pointer but still turns Advise on.
        if (Caller)
            Caller->addRef();
        s->caller = platform::ComPtr<AdviseSink>::adopt(Caller);
        s->adviseOn = true;
    } else {
        s->caller.reset();
        s->adviseOn = false;
    }
    return {true, {}};
}

// The class factory handed to the registry. It lives as a function-local static, so its reference
// counting returns fixed numbers.
class Factory final : public platform::ClassFactory
{
public:
    void *queryInterface(const char *interfaceId) override
    {
        return sameId(interfaceId, platform::ClassFactory::kInterfaceId)
                   ? static_cast<platform::ClassFactory *>(this)
                   : nullptr;
    }
    // One object for the process; it is never deleted.
    unsigned long addRef() override { return 2; }
    unsigned long release() override { return 1; }

    int createInstance(const char *interfaceId, void **object) override
    {
        if (!object)
            return platform::comresult::Fail;
        *object = nullptr;
        // The object starts with one reference, and queryInterface adds one for a supported id.
        // Releasing the creation reference leaves only the caller's, or deletes the object when
        // the id was not supported.
        auto *o = new CommPlcCBObject;
        void *asked = o->queryInterface(interfaceId);
        o->release();
        if (!asked)
            return platform::comresult::NoInterface;
        *object = asked;
        return platform::comresult::Ok;
    }
    int lockServer(bool lock) override
    {
        // lockServer(false) decrements the count; canUnloadNow treats any count at or below zero
        // as unlocked.
        g_locks += lock ? 1 : -1;
        return platform::comresult::Ok;
    }
};

} // namespace

platform::ComPtr<commPlcCB> createComponent()
{
    // Creates an object outside the factory, adopting its creation reference.
    return platform::ComPtr<commPlcCB>::adopt(new CommPlcCBObject);
}

platform::ClassFactory &classFactory()
{
    static Factory factory;
    return factory;
}

bool canUnloadNow()
{
    // True only when no object on any thread is alive and no lock is held.
    return g_objects.load() == 0 && g_locks.load() <= 0;
}

LinkEngine *threadEngine()
{
    // The calling thread's engine, or null when none exists.
    return t_state.engine;
}

} // namespace plclink
