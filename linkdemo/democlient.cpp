/*
 * Implements linkdemo's client: helpers for the COM port list and the station's state line, and
 * LinkDemoClient, which holds one commPlcCB object and its state interface. Connect, read and
 * write each check m_busy and ready() first, then hold the busy flag through a BusyScope for the
 * exchange, so a handler re-entered while events run drops its action. Read and write resolve the
 * device through addressOf before calling GetItem or SetItem. Call errors go to showError as a
 * warning under the program's name.
 */
#include "linkdemo/democlient.h"

#include "linkdemo/numbertext.h"

#include "platform/messages.h"
#include "platform/portmap.h"
#include "protocol/devicename.h"
#include "protocol/linkvalue.h"

#include <utility>

namespace linkdemo {

namespace {

// The description a Basic runtime gives for a number that does not fit its target.
const QString kOverflow = QStringLiteral("Overflow");

// Sets a flag for the lifetime of a scope; the window's handlers are re-entered while an
// exchange lets events run.
class BusyScope
{
public:
    explicit BusyScope(bool &flag) : m_flag(flag) { m_flag = true; }
    ~BusyScope() { m_flag = false; }
    BusyScope(const BusyScope &) = delete;
    BusyScope &operator=(const BusyScope &) = delete;

private:
    bool &m_flag;
};

} // namespace

QStringList comPortEntries()
{
    QStringList entries;
    for (int n = platform::kFirstComPort; n <= platform::kLastComPort; ++n)
        entries.append(QStringLiteral("COM %1").arg(n));
    return entries;
}

std::optional<int> portOfEntry(const QString &entry)
{
    // mid(3) drops "COM"; leadingNumber skips the space, so "COM 12" gives 12.
    return toInteger(leadingNumber(entry.mid(3)));
}

QString stationStateText(int station, const std::optional<plclink::StationState> &state)
{
    if (!state)
        return {};
    if (!state->stale)
        return QStringLiteral("Station %1 answers.").arg(station);
    // A negative time is taken as no answer ever received, so the shown values never came from the
    // PLC.
    if (state->msSinceAnswer < 0)
        return QStringLiteral("Station %1 does not answer: the values shown are not the PLC's.")
            .arg(station);
    // Adding 500 before dividing rounds to the nearest second: 1499 ms shows 1 s, 1500 ms shows 2
    // s.
    return QStringLiteral("Station %1 has not answered for %2 s: the values shown are the last "
                          "it gave.")
        .arg(station)
        .arg((state->msSinceAnswer + 500) / 1000);
}

LinkDemoClient::~LinkDemoClient()
{
    releaseComponent();
}

bool LinkDemoClient::createComponent()
{
    auto created = platform::createObject<plclink::commPlcCB>(plclink::kProgId);
    if (!created.ok()) {
        m_loadError = created.message;
        showError(m_loadError);
        return false;
    }
    m_plc = std::move(created.object);
    // m_state may stay empty when the query gives nothing; stationState then returns nullopt.
    m_state = platform::ComPtr<plclink::commPlcCBState>::adopt(
        static_cast<plclink::commPlcCBState *>(
            m_plc->queryInterface(plclink::commPlcCBState::kInterfaceId)));
    m_loadError.clear();
    return true;
}

void LinkDemoClient::releaseComponent()
{
    // The state interface goes before the object it was queried from.
    m_state.reset();
    m_plc.reset();
}

std::optional<plclink::StationState> LinkDemoClient::stationState()
{
    plclink::StationState s;
    if (m_handle == 0 || !m_state || !m_state->GetStationState(m_handle, s))
        return std::nullopt;
    return s;
}

void LinkDemoClient::setPortEntry(const QString &entry)
{
    // Every entry of the list fits; anything else leaves the port as it was.
    if (const auto port = portOfEntry(entry))
        m_port = *port;
}

void LinkDemoClient::setStationText(const QString &text)
{
    const auto station = toInteger(leadingNumber(text));
    // A station that does not fit, such as "40000", is not refused here: m_station keeps its last
    // value and connectStation reports Overflow.
    m_stationTooLarge = !station;
    if (station)
        m_station = *station;
}

std::int32_t LinkDemoClient::connectStation()
{
    if (m_busy || !ready())
        return m_handle;
    if (m_stationTooLarge) {
        showError(kOverflow);
        return m_handle;
    }
    // The flag stays set while Connect lets events run, and the scope clears it on every return
    // below.
    BusyScope busy(m_busy);
    const auto r = m_plc->Connect(m_port, m_station, kBaudRate);
    if (r.failed()) {
        showError(r.error.description);
        return m_handle;
    }
    // The handle changes only on success, so a failed Connect leaves the earlier handle in place.
    m_handle = r.value;
    return m_handle;
}

void LinkDemoClient::disconnectStation()
{
    if (m_busy || !ready())
        return;
    m_plc->Disconnect(m_handle);
    m_handle = 0;
}

std::optional<std::int32_t> LinkDemoClient::readContact()
{
    return read(m_contactName, true);
}

std::optional<std::int32_t> LinkDemoClient::readRegister()
{
    return read(m_regName, false);
}

void LinkDemoClient::writeContact(const QString &text)
{
    write(m_contactName, text, true);
}

void LinkDemoClient::writeRegister(const QString &text)
{
    write(m_regName, text, false);
}

void LinkDemoClient::closing()
{
    // Skips ready() and the busy check, so closing without a component shows no load error.
    if (m_handle != 0 && m_plc) {
        m_plc->Disconnect(m_handle);
        m_handle = 0;
    }
}

std::optional<LinkDemoClient::Address> LinkDemoClient::addressOf(const QString &name,
                                                                 bool contact)
{
    Address a;
    const plclink::CallError e = m_plc->GetAddr(name, a.addr, a.len, contact);
    if (e) {
        showError(e.description);
        return std::nullopt;
    }
    if (!contact) {
        // The byte mapping takes an unknown letter as address 0 after its message; a read
        // there would show, and a write would change, another device.
        bool unknown = false;
        // Called only to learn whether the mapping reports an unknown letter through its callback;
        // the address it returns is not used.
        plc::byteAddressOf(name.toStdString(), [&](const std::string &) { unknown = true; });
        if (unknown)
            return std::nullopt;
    }
    return a;
}

std::optional<std::int32_t> LinkDemoClient::read(const QString &name, bool contact)
{
    if (m_busy || !ready())
        return std::nullopt;
    BusyScope busy(m_busy);
    const auto a = addressOf(name, contact);
    if (!a)
        return std::nullopt;
    std::int32_t value = 0;
    const auto r = m_plc->GetItem(m_handle, a->addr, a->len, value, contact, true);
    if (r.failed()) {
        showError(r.error.description);
        return std::nullopt;
    }
    // A call that did not fail but gives false as its result yields no value and no message.
    if (!r.value)
        return std::nullopt;
    return value;
}

void LinkDemoClient::write(const QString &name, const QString &text, bool contact)
{
    if (m_busy || !ready())
        return;
    BusyScope busy(m_busy);
    const auto a = addressOf(name, contact);
    if (!a)
        return;
    // The text goes through the same parsing as the inputs: "&HFF" reads as 255, and "2.5" rounds
    // half to even to 2; beyond 32 bits there is no value.
    const auto value = toLong(leadingNumber(text));
    // A value the device cannot hold (70000 into D12, 2 into M100) would be cut on the way.
    if (!value || !plc::fitsBits(*value, plc::heldBits(name.toStdString(), a->len, contact))) {
        showError(kOverflow);
        return;
    }
    const auto r = m_plc->SetItem(m_handle, a->addr, a->len, *value, contact);
    if (r.failed())
        showError(r.error.description);
}

bool LinkDemoClient::ready()
{
    if (m_plc)
        return true;
    showError(m_loadError);
    return false;
}

void LinkDemoClient::showError(const QString &description) const
{
    platform::showMessage(description, QString::fromLatin1(kProgramName),
                          platform::MessageIcon::Exclamation);
}

} // namespace linkdemo
