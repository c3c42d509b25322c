#pragma once

// What linkdemo's controls do, without the controls: one commPlcCB object created through the
// component registry, the chosen port and station, the station handle, and the bit device and
// register that the window reads and writes, always with direct exchanges (GetItem with
// blnWait, SetItem). Nothing is registered for polling and no callback object is given.
//
// Failures: the component shows its own messages (title "plclink"). Errors of a call itself
// (the component's CallError, a number that does not fit, no component at all) are shown as a
// warning under the program's name, giving the error's description, and the action stops
// there; the window carries on.

#include "plclink/commplccb.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace linkdemo {

inline constexpr char kProgramName[] = "linkdemo";
inline constexpr std::int32_t kBaudRate = 19200;

// "COM 1" .. "COM 16", the entries of the port list.
QStringList comPortEntries();
// The number that follows "COM " in an entry (the text from its 4th character on, read as a
// number); nullopt when it does not fit a 16-bit integer.
std::optional<int> portOfEntry(const QString &entry);

// The window's line about the connected station: whether it answers, or for how long it has
// not (its values stale: asked, and no good answer for 1.5 s). Empty for no station.
QString stationStateText(int station, const std::optional<plclink::StationState> &state);

class LinkDemoClient
{
public:
    LinkDemoClient() = default;
    ~LinkDemoClient();
    LinkDemoClient(const LinkDemoClient &) = delete;
    LinkDemoClient &operator=(const LinkDemoClient &) = delete;

    // Creates the commPlcCB object. On failure (error 429: not registered, library missing)
    // shows the error's description as a warning and returns false; the client then answers
    // every action with that description. Returns without letting events run.
    bool createComponent();
    // Releases the object; the component closes its ports when its last object goes.
    void releaseComponent();
    bool hasComponent() const { return bool(m_plc); }
    // What the creation said when it failed; empty after a success.
    QString loadError() const { return m_loadError; }

    // Inputs as the controls hand them over.
    void setPortEntry(const QString &entry);
    void setStationText(const QString &text);
    void setContactName(const QString &name) { m_contactName = name.toUpper(); }
    void setRegName(const QString &name) { m_regName = name.toUpper(); }

    int port() const { return m_port; }
    int station() const { return m_station; }
    std::int32_t handle() const { return m_handle; }
    QString contactName() const { return m_contactName; }
    QString regName() const { return m_regName; }
    // True while an exchange is waiting for the PLC (events run meanwhile); actions asked
    // for then are dropped, and the window defers its closing until it is over.
    bool busy() const { return m_busy; }

    // Connect(port, station, 19200) and keeps the returned handle (0 on failure; the
    // component has said why). A station text beyond a 16-bit integer gives the warning
    // "Overflow" and no call. Lets events run while the station is asked.
    std::int32_t connectStation();
    // Disconnect(handle); the handle becomes 0.
    void disconnectStation();

    // The bit device's value (0 or 1) or the register's value read directly from the PLC;
    // nullopt when the read failed or was not made. Lets events run while it waits.
    std::optional<std::int32_t> readContact();
    std::optional<std::int32_t> readRegister();
    // Writes the number `text` reads as (0 or not 0 for the bit device). The result is not
    // reported. Lets events run while it waits.
    void writeContact(const QString &text);
    void writeRegister(const QString &text);

    // The window is closing: a connected station is disconnected (closing its port).
    void closing();

    // How current the connected station's values are, as the component knows it; nullopt
    // while no station is connected, or when the component cannot tell. Sends nothing.
    std::optional<plclink::StationState> stationState();

private:
    struct Address {
        std::int32_t addr = 0;
        int len = 1;
    };
    // The device's address through GetAddr; nullopt after a call error or, for the byte
    // mapping, a letter the component does not know (it has shown "Error : no NAME" and gives
    // address 0, which names some other device).
    std::optional<Address> addressOf(const QString &name, bool contact);
    std::optional<std::int32_t> read(const QString &name, bool contact);
    void write(const QString &name, const QString &text, bool contact);
    // False, with the load error shown, when there is no component.
    bool ready();
    void showError(const QString &description) const;

    platform::ComPtr<plclink::commPlcCB> m_plc;
    platform::ComPtr<plclink::commPlcCBState> m_state; // the same object's state interface
    QString m_loadError;
    int m_port = 1;
    int m_station = 0;
    bool m_stationTooLarge = false; // the station text does not fit; Connect says so
    std::int32_t m_handle = 0;
    QString m_contactName;
    QString m_regName;
    bool m_busy = false;
};

} // namespace linkdemo
