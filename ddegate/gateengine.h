#pragma once

// The data-exchange server without its window: the project and the selection, the file
// commands, the plclink component and the callback object it reports changes to, the
// connections of stations, publishing through libddecore, pokes from clients, and the 100 ms
// timer that counts the status text down. The window and the headless service sit on it.
//
// Everything runs on the thread that created the engine. Calls into the component that wait
// for a PLC (Connect, GetItem, SetItem) let events run, so Advise calls and the window's own
// events can arrive meanwhile; busy() is true then. Pokes from clients are queued and written
// in order once no exchange is in progress, so a poke never lands inside another exchange.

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
    // changes), reads the file into project slot 1 and publishes it; messages 1038 and the
    // reasons of other failures are shown. True when a project (possibly empty) is open.
    bool openFile(const QString &path);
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
    // Resolves address and length through GetAddr (length 4 for size "L"); false when the
    // device has no address (the component has said why).
    bool resolveAddress(ItemRecord &item);
    // Adds the item's data-exchange name (handle stored).
    void publishItem(int p, int c, int s, int i);

    // What the component reports through the callback object.
    void advise(std::int32_t hStation, std::int32_t hItem, std::int32_t lngAddr, int intLen,
                std::int32_t lngVal, bool blnContact);
    // The callback object handed to RegAdivse.
    plclink::AdviseSink *callback() const;

    // What the library hands back: a poke (queued, written in order) and the value lookup.
    // Writes from the broker take the same way. `done`, when given, is called once the poke
    // was written (empty text) or refused (why: a value the item cannot hold, a device
    // without an address, an item gone, or no acknowledgement from the PLC).
    using PokeDone = std::function<void(const QString &refusal)>;
    void poke(std::uint32_t hTopic, std::uint32_t hItem, std::int32_t value, PokeDone done = {});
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
    // 32-bit items by station handle and address, for the high word's reports.
    static quint64 wideKey(std::int32_t hStation, std::int32_t address)
    {
        return (quint64(quint32(hStation)) << 32) | quint32(address);
    }
    QHash<quint64, ItemIndex> m_wideItems;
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
