#pragma once

// The data-exchange server without its window: the project and the selection, the file
// commands, the plclink component and the callback object it reports changes to, the
// connections of stations, publishing through libddecore, pokes from clients, and the 100 ms
// timer that counts the status text down. The window and the headless service sit on it.
//
// Everything runs on the thread that created the engine. Calls into the component that wait
// for a PLC (Connect, GetItem, SetItem) let events run, so Advise calls and the window's own
// events can arrive meanwhile; busy() is true then. Pokes from clients are checked at once (a
// value the item cannot hold is refused), then queued and written in order once no exchange
// is in progress, so a poke never lands inside another exchange; the item serves the poked
// value only once the PLC has acknowledged it.
//
// Values reach clients whole and from the PLC only: every registered item is posted once
// its bytes were first read after (re)registering, zero included; a 32-bit item is posted
// from the image once the reply that changed it is stored, never half.

#include "ddegate/codepage.h"
#include "ddegate/ddelibrary.h"
#include "ddegate/project.h"

#include "plclink/commplccb.h"

#include <QHash>
#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>
#include <optional>

namespace ddegate {

class GateCallback;

struct EngineOptions {
    // Where libddecore is looked for; empty: the program's folder, then the system's search.
    QStringList ddeLibraryCandidates;
    // The plclink library registered for the user when the class is not registered yet;
    // empty: libplclink.so of the suite (beside the program, or in ../lib when installed).
    QString plclinkLibrary;
    // The code page of project files and names; empty: the setting (default from the locale).
    QString codePage;
};

class GateEngine : public QObject
{
    Q_OBJECT
public:
    static constexpr int kTimerIntervalMs = 100;
    static constexpr int kStatusTicks = 10000 / kTimerIntervalMs;

    explicit GateEngine(const EngineOptions &options = {}, QObject *parent = nullptr);
    ~GateEngine() override;
    GateEngine(const GateEngine &) = delete;
    GateEngine &operator=(const GateEngine &) = delete;

    // Start-up, in this order. bindComponent: creates plclink.commPlcCB, registering the
    // library for the user and trying again when the class is not registered; any other
    // failure is shown and the engine goes on without the component (false).
    bool bindComponent();
    bool hasComponent() const { return bool(m_plc); }
    plclink::commPlcCB *component() const { return m_plc.get(); }
    // Loads libddecore and starts the server; false with ddeError() when the library or an
    // entry point is missing or the server does not start.
    bool setupDde();
    QString ddeError() const { return m_ddeError; }
    // The automatic open: when "AutoOpenFile" is on and "FileName" is set, opens the file,
    // then connects every station. True when a project was opened.
    bool autoOpen();
    // Disconnects every station, shuts the server down and releases the component. Safe to
    // call twice; the destructor calls it.
    void exit();

    // The project and the selection.
    bool hasProject() const { return !m_projects.empty(); }
    std::vector<ProjectRecord> &projects() { return m_projects; }
    ProjectRecord *project(int p = 1);
    ChannelRecord *channel(int p, int c);
    StationRecord *station(int p, int c, int s);
    ItemRecord *item(int p, int c, int s, int i);
    Selection &selection() { return m_selection; }
    const CodePage &codePage() const { return m_codePage; }

    // File commands. openFile closes an open project first (the caller asks about unsaved
    // changes), reads the file into project slot 1 and publishes it; messages 1038, the
    // dialogs' rules a file breaks and the reasons of other failures are shown, and nothing
    // is loaded then. True when a project (possibly empty) is open. `remember`: the file
    // becomes the "FileName" setting (the window's Open; the service leaves it alone).
    bool openFile(const QString &path, bool remember = true);
    // Writes the current project to the current file name; the changed flag is cleared only
    // when the file was written. A failure is shown and leaves the old file whole.
    bool save();
    bool saveAs(const QString &path);
    // Disconnects every station, removes every topic and drops the project.
    void closeProject();
    bool projectChanged() const;
    void markChanged(int p = 1);

    // Publishing and connections.
    void publish(int p = 1);
    // True when the station is connected afterwards.
    bool connectStation(int p, int c, int s);
    void disconnectStation(int p, int c, int s);
    // Disconnect and connect again with the channel's own port, baud rate and the station's
    // number, the callback and every item registered anew.
    bool reconnectStation(int p, int c, int s);
    void connectAll();
    // Makes a running connectAll stop after the station it is at (a stop was asked for).
    void cancelConnects() { m_cancelConnects = true; }

    // Deletes (no question asked): the data-exchange names go, connected stations are
    // disconnected, the slot is emptied for reuse, the project is marked changed.
    void deleteItem(int p, int c, int s, int i);
    void deleteStation(int p, int c, int s);
    void deleteChannel(int p, int c);

    // Item registration helpers shared with the dialogs.
    // Resolves address and length through GetAddr (length 4 for size "L"); false, with
    // length 0, when the device has no address (a log line or the component says why).
    bool resolveAddress(ItemRecord &item);
    // The length of a device inside the PLC's image, as a bit device or as a value; nullopt
    // for a name no such device has.
    static std::optional<int> deviceLength(const QString &name, bool bit);
    // Adds the item's data-exchange name (handle stored).
    void publishItem(int p, int c, int s, int i);
    // Registers the item of a connected station with the component (AddItem under its key);
    // its value is posted once polling has read it. Skipped: no key or no address.
    enum class Registered { Yes, Skipped, Failed };
    Registered registerItem(int p, int c, int s, int i);

    // What the component reports through the callback object.
    void advise(std::int32_t hStation, std::int32_t hItem, std::int32_t lngAddr, int intLen,
                std::int32_t lngVal, bool blnContact);
    // The callback object handed to RegAdivse.
    plclink::AdviseSink *callback() const;

    // What the library hands back: a poke and the value lookup. A poke the item cannot hold
    // (an unknown device, a bit other than 0 or 1, a word out of its range) is refused with
    // one log line (DDECORE_POKE_REFUSE); any other is queued, written in order, and held
    // (DDECORE_POKE_HOLD): the item's value changes when the PLC acknowledged the write.
    // Writes from the broker take the same way: `done`, when given, is called once the poke
    // was written (empty text) or refused (why; the caller logs it, the engine does not).
    using PokeDone = std::function<void(const QString &refusal)>;
    std::int32_t poke(std::uint32_t hTopic, std::uint32_t hItem, std::int32_t value,
                      PokeDone done = {});
    // Why `value` cannot be written to the item; empty when it can.
    static QString pokeRefusal(const ItemRecord &item, std::int32_t value);
    // The value the item reads back after `value` was written to it (65535 to a word: -1).
    static std::int32_t valueAsRead(const ItemRecord &item, std::int32_t value);
    std::int32_t lookupValue(std::uint32_t hTopic, std::uint32_t hItem) const;
    // Posts a value the program learnt itself (dialog writes and reads).
    void postValue(ItemRecord &item);
    // The name as the library takes it: the code page's bytes.
    QByteArray narrow(const QString &name) const { return m_codePage.encodeLossy(name); }
    DdeLibrary &library() { return m_dde; }

    // The status text: shown at the next tick for 10 seconds, then a single space.
    void setStatusText(const QString &text) { m_pendingStatus = text; }
    QString statusText() const { return m_statusText; }
    // The timer's work; the timer runs on its own, tests may call it directly.
    void tick();

    // True while an exchange with a PLC lets events run.
    bool busy() const { return m_busyDepth > 0; }
    // Held around every call that waits for a PLC; pokes wait for its end.
    class BusyScope;

signals:
    void statusTextChanged(const QString &text);
    void logLine(const QString &line);
    void stationStateChanged(int p, int c, int s, bool connected);
    void projectOpened();
    void projectClosed();
    // Every tick, for a grid of live values to be written again.
    void refreshTick();
    // A value was learnt and posted (postValue); the item's key names its indices.
    void valuePosted(const ItemRecord &item);

private:
    struct Poke {
        std::uint32_t topic, item;
        std::int32_t value;
        PokeDone done;
    };
    bool createComponent(QString *message, int *error);
    void releaseComponent();
    void drainPokes();
    void writePoke(const Poke &poke);
    std::optional<ItemIndex> findPoked(std::uint32_t hTopic, std::uint32_t hItem);
    void postFirstValues();
    void wideTouched(std::int32_t hStation, std::int32_t address, int length);
    void flushWide();
    void registerItems(int p, int c, int s);
    void showWarning(const QString &text) const;
    void log(const QString &line) { emit logLine(line); }
    QString stationLabel(int p, int c, int s);
    void assignTreeKeys(int p);

    EngineOptions m_options;
    CodePage m_codePage;
    std::vector<ProjectRecord> m_projects;
    Selection m_selection;
    platform::ComPtr<plclink::commPlcCB> m_plc;
    platform::ComPtr<plclink::PollState> m_pollState; // nullptr: a component without it
    GateCallback *m_callback = nullptr; // one reference held
    DdeLibrary m_dde;
    bool m_ddeUp = false;
    QString m_ddeError;
    QTimer m_timer;
    QString m_pendingStatus;
    QString m_statusText;
    int m_statusCountdown = 0;
    int m_busyDepth = 0;
    std::deque<Poke> m_pokes;
    bool m_exited = false;
    // 32-bit items by station handle and address: the component reports them a word at a
    // time, the high word under no item or under another item's key.
    static quint64 wideKey(std::int32_t hStation, std::int32_t address)
    {
        return (quint64(quint32(hStation)) << 32) | quint32(address);
    }
    QMultiHash<quint64, ItemIndex> m_wideItems;
    std::vector<ItemIndex> m_wideDirty; // touched by the reply being processed
    bool m_wideFlushQueued = false;
    // Registered items whose value was not read from the PLC since they were registered.
    std::vector<ItemIndex> m_awaitingValue;
    bool m_cancelConnects = false;
};

class GateEngine::BusyScope
{
public:
    explicit BusyScope(GateEngine &engine) : m_engine(engine) { ++m_engine.m_busyDepth; }
    ~BusyScope()
    {
        if (--m_engine.m_busyDepth == 0 && !m_engine.m_pokes.empty())
            QTimer::singleShot(0, &m_engine, [e = &m_engine] { e->drainPokes(); });
    }
    BusyScope(const BusyScope &) = delete;
    BusyScope &operator=(const BusyScope &) = delete;

private:
    GateEngine &m_engine;
};

} // namespace ddegate
