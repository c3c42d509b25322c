/*
 * Runs the gateway: it holds one project in 1-based slot vectors (project, channel, station,
 * item), publishes each station as a data-exchange topic and its items under it, connects stations
 * through the PLC component and registers their items for polling. Values arrive through advise(),
 * the queued flushWide for 32-bit items and postFirstValues on each timer tick, and leave through
 * postValue. Client pokes are checked, queued and written one at a time while the engine is not
 * busy. Slots are never erased, so indices stay valid, and records are looked up again after any
 * call that may run events. A single global engine pointer routes the library's plain-function
 * callbacks.
 */
#include "ddegate/gateengine.h"

#include "ddegate/projectfile.h"
#include "ddegate/projectjson.h"
#include "ddegate/settingskeys.h"
#include "ddegate/texts.h"
#include "ddegate/valueformat.h"

#include "dde/runtimedir.h"

#include "platform/messages.h"
#include "platform/programinfo.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "protocol/devicename.h"
#include "protocol/linkvalue.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace ddegate {

// The object whose Advise the component calls. It outlives the engine when the component
// still holds a reference, so it forgets the engine first.
class GateCallback : public plclink::AdviseCallback
{
public:
    explicit GateCallback(GateEngine *engine) : m_engine(engine) {}
    // After forget(), Advise does nothing, even while the component still holds this object.
    void forget() { m_engine = nullptr; }
    void Advise(std::int32_t &hStation, std::int32_t &hItem, std::int32_t &lngAddr, int &intLen,
                std::int32_t &lngVal, bool &blnContact) override
    {
        if (m_engine)
            m_engine->advise(hStation, hItem, lngAddr, intLen, lngVal, blnContact);
    }

private:
    GateEngine *m_engine;
};

namespace {

// The library calls plain functions; one engine per process serves them.
GateEngine *g_engine = nullptr;

int32_t onPoke(uint32_t hTopic, uint32_t hItem, int32_t value)
{
    // A poke that arrives with no engine is refused. A value lookup with no engine gives 0.
    return g_engine ? g_engine->poke(hTopic, hItem, value) : DDECORE_POKE_REFUSE;
}

int32_t onValueLookup(uint32_t hTopic, uint32_t hItem)
{
    return g_engine ? g_engine->lookupValue(hTopic, hItem) : 0;
}

bool settingIsTrue(const QString &value)
{
    // Only "True" in any case, "-1" and "1" count as true, so "yes" or an empty setting reads as
    // false.
    const QString v = value.trimmed();
    return v.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0 || v == QLatin1String("-1") ||
           v == QLatin1String("1");
}

// Where a device lies, checked without the component (whose message for an unknown letter is
// a box): the address and length, nullopt for a name no device has or one outside the image.
struct Device {
    std::int32_t address;
    int length;
};
std::optional<Device> deviceOf(const QString &name, bool bit)
{
    const std::string n = name.toStdString();
    // A bit name must lie in the bit area and always has length 1. A byte name takes the address
    // and length that the mapping gives.
    if (bit) {
        const plc::DeviceAddress a = plc::bitAddressOf(n);
        if (!a.ok || !plc::isInBitArea(a.address))
            return std::nullopt;
        return Device{a.address, 1};
    }
    bool unknown = false;
    // byteAddressOf calls this lambda for a name it does not know. The lambda only sets the flag,
    // so no message appears.
    const plc::DeviceAddress a = plc::byteAddressOf(n, [&](const std::string &) { unknown = true; });
    if (unknown || !a.ok || !plc::isInImage(a.address, a.length))
        return std::nullopt;
    return Device{a.address, a.length};
}

} // namespace

std::int32_t GateEngine::valueAsRead(const ItemRecord &it, std::int32_t value)
{
    // Any non-zero bit becomes 1. Length 1 keeps the low byte unsigned (-1 gives 255), length 2 is
    // read as signed 16-bit (0xFFFF gives -1), and other lengths stay as they are.
    if (it.isBit())
        return value != 0 ? 1 : 0;
    switch (it.length) {
    case 1:
        return value & 0xFF;
    case 2:
        return std::int16_t(value);
    default:
        return value;
    }
}

namespace {

template <class T> void addOnce(std::vector<T> &list, const T &value)
{
    // A linear search keeps each index once, however many reports touch it.
    if (std::find(list.begin(), list.end(), value) == list.end())
        list.push_back(value);
}

template <class Record> Record *slotAt(std::vector<Record> &records, int index)
{
    // Indices are 1-based, so 0 and anything past the end give null, as does a slot that is not
    // live.
    if (index < 1 || index > int(records.size()))
        return nullptr;
    Record &r = records[std::size_t(index - 1)];
    return r.live() ? &r : nullptr;
}

} // namespace

GateEngine::GateEngine(const EngineOptions &options, QObject *parent)
    : QObject(parent),
      m_options(options),
      m_codePage(options.codePage.isEmpty() ? configuredCodePage() : CodePage(options.codePage)),
      m_dde(options.ddeLibraryCandidates)
{
    // The newest engine takes the global pointer. The destructor clears it only if no later engine
    // has taken it.
    g_engine = this;
    m_callback = new GateCallback(this);
    m_timer.setInterval(kTimerIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &GateEngine::tick);
    m_timer.start();
}

GateEngine::~GateEngine()
{
    // exit() runs first, so stations disconnect and advise subscriptions end while the callback
    // still reaches this engine. Only then is it cut off and released.
    exit();
    m_callback->forget();
    m_callback->release();
    if (g_engine == this)
        g_engine = nullptr;
}

// ---- start-up and exit ----

bool GateEngine::createComponent(QString *message, int *error)
{
    // message and error are set from every attempt, so the caller always sees the last one.
    auto created = platform::createObject<plclink::commPlcCB>(plclink::kProgId);
    *message = created.message;
    *error = created.error;
    if (!created.ok())
        return false;
    m_plc = std::move(created.object);
    // The poll-state interface is optional. Without it, registerItem queues nothing and
    // postFirstValues returns at once.
    if (void *poll = m_plc->queryInterface(plclink::PollState::kInterfaceId))
        m_pollState =
            platform::ComPtr<plclink::PollState>::adopt(static_cast<plclink::PollState *>(poll));
    return true;
}

bool GateEngine::bindComponent()
{
    if (m_plc)
        return true;
    QString message;
    int error = 0;
    // Registration is retried only for the "cannot create" error. Any other failure goes straight
    // to the message box.
    if (!createComponent(&message, &error) && error == platform::kErrorCannotCreateObject) {
        // Not registered (or its registration is stale): register the library that came with
        // the program, for this user, and try once more.
        const QString library = m_options.plclinkLibrary.isEmpty()
                                    ? platform::bundledLibrary(QStringLiteral("libplclink.so"))
                                    : m_options.plclinkLibrary;
        QString registration;
        const int result = platform::runRegistrationExport(library, false, &registration);
        // A registration that worked is no news to the user; one that failed explains the
        // failure below.
        if (result == platform::comresult::Ok)
            createComponent(&message, &error);
        else
            log(registration);
    }
    // The message shown is the one from the last creation attempt.
    if (!m_plc) {
        platform::showMessage(text(kTextComponentFailed).arg(message),
                              QString::fromLatin1(kProgramTitle), platform::MessageIcon::Critical);
        return false;
    }
    return true;
}

void GateEngine::releaseComponent()
{
    // The poll-state interface is released before the component it came from.
    m_pollState.reset();
    m_plc.reset();
}

bool GateEngine::setupDde()
{
    // Once the server is up, further calls return true without touching the library again.
    if (m_ddeUp)
        return true;
    if (!m_dde.load()) {
        m_ddeError = m_dde.error();
        return false;
    }
    // The library wants a non-zero host instance; the process id serves.
    if (m_dde.SetupDDE(std::uint32_t(QCoreApplication::applicationPid()) | 1u, onValueLookup,
                       onPoke) == 0) {
        // The library is there; what stops it is most often a socket folder it may not use.
        QString folderProblem;
        // The runtime-folder check only chooses between the two explanations. The setup call has
        // already failed either way.
        if (dde::runtime::directory(&folderProblem).isEmpty())
            m_ddeError = QStringLiteral("The data-exchange server did not start: its runtime "
                                        "folder cannot be used: %1 (it must be the user's own, "
                                        "mode 0700; remove it or set XDG_RUNTIME_DIR)")
                             .arg(folderProblem);
        else
            m_ddeError = QStringLiteral("The data-exchange server did not start: the service "
                                        "\"ddecoreer\" could not be registered (is another "
                                        "server of this user running?)");
        return false;
    }
    m_ddeUp = true;
    return true;
}

bool GateEngine::autoOpen()
{
    // Both the auto-open setting and a remembered file name are needed. Stations connect only
    // after the file has opened.
    const bool autoOpenFile = settingIsTrue(
        platform::getSetting(kAppName, kSectionDde, kKeyAutoOpenFile, QStringLiteral("False")));
    const QString fileName = platform::getSetting(kAppName, kSectionDde, kKeyFileName);
    if (!autoOpenFile || fileName.isEmpty())
        return false;
    if (!openFile(fileName))
        return false;
    connectAll();
    return true;
}

void GateEngine::exit()
{
    // m_exited makes exit run once, so the destructor's call after an explicit exit does nothing.
    if (m_exited)
        return;
    m_exited = true;
    m_timer.stop();
    // Queued pokes are dropped without calling their done callbacks.
    m_pokes.clear();
    for (int p = 1; p <= int(m_projects.size()); ++p)
        for (int c = 1; c <= int(m_projects[std::size_t(p - 1)].channels.size()); ++c)
            for (int s = 1; s <= int(m_projects[std::size_t(p - 1)].channels[std::size_t(c - 1)].stations.size()); ++s)
                if (StationRecord *st = station(p, c, s); st && st->hStation != 0)
                    disconnectStation(p, c, s);
    // The server is shut down only after every station has disconnected, then the component is
    // released last.
    if (m_ddeUp) {
        m_dde.UninitializeDDE();
        m_ddeUp = false;
    }
    releaseComponent();
}

// ---- records ----

ProjectRecord *GateEngine::project(int p)
{
    return slotAt(m_projects, p);
}

ChannelRecord *GateEngine::channel(int p, int c)
{
    ProjectRecord *pr = project(p);
    // Each level looks up its parent first, so a record under a slot that is not live is never
    // returned.
    return pr ? slotAt(pr->channels, c) : nullptr;
}

StationRecord *GateEngine::station(int p, int c, int s)
{
    ChannelRecord *ch = channel(p, c);
    return ch ? slotAt(ch->stations, s) : nullptr;
}

ItemRecord *GateEngine::item(int p, int c, int s, int i)
{
    StationRecord *st = station(p, c, s);
    return st ? slotAt(st->items, i) : nullptr;
}

QString GateEngine::stationLabel(int p, int c, int s)
{
    const ChannelRecord *ch = channel(p, c);
    const StationRecord *st = station(p, c, s);
    // The label is empty when either record is missing. Callers use it as the topic name.
    return ch && st ? topicName(*ch, *st) : QString();
}

void GateEngine::assignTreeKeys(int p)
{
    ProjectRecord *pr = project(p);
    if (!pr)
        return;
    pr->treeKey = projectTreeKey(p);
    for (int c = 1; c <= int(pr->channels.size()); ++c) {
        // Only projects, channels and stations get tree keys here. Item keys come from
        // publishItem.
        ChannelRecord &ch = pr->channels[std::size_t(c - 1)];
        ch.treeKey = channelTreeKey(p, c);
        for (int s = 1; s <= int(ch.stations.size()); ++s)
            ch.stations[std::size_t(s - 1)].treeKey = stationTreeKey(p, c, s);
    }
}

bool GateEngine::projectChanged() const
{
    for (const ProjectRecord &p : m_projects)
        if (p.live() && p.changed)
            return true;
    return false;
}

void GateEngine::markChanged(int p)
{
    if (ProjectRecord *pr = project(p))
        pr->changed = true;
}

// ---- file commands ----

bool GateEngine::openFile(const QString &path, bool remember)
{
    // The current project is closed before the file is even opened, so every failure below leaves
    // no project loaded.
    if (hasProject())
        closeProject();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // A missing folder, a missing file and a refused one all leave nothing loaded; say
        // which it was rather than nothing.
        showWarning(text(kTextOpenFailed).arg(path, file.errorString()));
        return false;
    }
    QString tooLarge;
    // readBounded gives nullopt with a reason instead of reading a file past its limit.
    const std::optional<QByteArray> bytes = readBounded(file, &tooLarge);
    if (!bytes) {
        showWarning(text(kTextOpenFailed).arg(path, tooLarge));
        return false;
    }
    ReadResult read;
    if (isJsonProjectPath(path)) {
        // The --export form, for projects kept as text (under /etc for a service).
        JsonImport imported = projectFromJson(*bytes);
        if (!imported.project) {
            showWarning(QStringLiteral("%1: %2").arg(path, imported.error));
            return false;
        }
        read.status = ReadStatus::Loaded;
        read.project = std::move(*imported.project);
    } else {
        read = readProjectBytes(*bytes, m_codePage);
    }
    switch (read.status) {
    case ReadStatus::NotProject:
        showWarning(text(kTextNotDdeFile));
        return false;
    case ReadStatus::Damaged:
        showWarning(text(kTextFileDamaged).arg(read.errorOffset));
        return false;
    case ReadStatus::Empty:
        // An empty file is a project with nothing in it yet, named after the file.
        read.project = ProjectRecord{};
        // The name is the file name up to its last dot. For example, "line.v2.prj" gives
        // "line.v2", and ".prj" gives an empty name, which becomes "Project".
        read.project.name = QFileInfo(path).completeBaseName();
        if (read.project.name.isEmpty())
            read.project.name = QStringLiteral("Project");
        break;
    case ReadStatus::Loaded:
        // What the dialogs refuse is refused from a file too: a station number past 255
        // would talk to another station, names that differ only in case to one topic.
        if (const std::optional<QString> broken = checkProject(read.project)) {
            showWarning(*broken);
            return false;
        }
        emit statusTextChanged(text(kTextOpening));
        emit statusTextChanged(QStringLiteral(" "));
        break;
    }
    m_projects.clear();
    // The project always takes slot 1. save and saveAs only ever write project(1).
    m_projects.push_back(std::move(read.project));
    assignTreeKeys(1);
    m_selection = Selection{1, 0, 0, 0, 0, QFileInfo(path).absoluteFilePath(), m_selection.workDir};
    // Only with remember set does the absolute path become the file that autoOpen loads next time.
    if (remember)
        platform::saveSetting(kAppName, kSectionDde, kKeyFileName, m_selection.fileName);
    const ProjectRecord &pr = m_projects.front();
    int stations = 0, items = 0;
    for (const ChannelRecord &ch : pr.channels)
        for (const StationRecord &st : ch.stations)
            if (ch.live() && st.live()) {
                ++stations;
                items += liveCount(st.items);
            }
    log(QStringLiteral("opened %1: project %2, %3 channels, %4 stations, %5 items")
            .arg(m_selection.fileName, pr.name)
            .arg(liveCount(pr.channels))
            .arg(stations)
            .arg(items));
    // publish runs before projectOpened, so listeners see topics and items already in place.
    publish(1);
    emit projectOpened();
    return true;
}

bool GateEngine::save()
{
    // Without a file name or a project there is nothing to write, so false is returned without a
    // message.
    if (m_selection.fileName.isEmpty() || !project(1))
        return false;
    return saveAs(m_selection.fileName);
}

bool GateEngine::saveAs(const QString &path)
{
    ProjectRecord *pr = project(1);
    if (!pr)
        return false;
    WriteResult written = writeProjectBytes(*pr, m_codePage);
    // The binary form is built first even for a JSON path. Its error, if any, stops the save; only
    // when it succeeds are the bytes replaced with JSON.
    if (written.ok() && isJsonProjectPath(path))
        written.bytes = projectToJson(*pr);
    QString error = written.error;
    if (error.isEmpty())
        error = saveProjectFile(path, written.bytes);
    if (!error.isEmpty()) {
        showWarning(text(kTextSaveFailed).arg(error));
        return false;
    }
    // The change flag clears only after the file is written. A failed save keeps it set.
    pr->changed = false;
    m_selection.fileName = QFileInfo(path).absoluteFilePath();
    log(QStringLiteral("saved %1").arg(m_selection.fileName));
    return true;
}

void GateEngine::closeProject()
{
    for (int p = 1; p <= int(m_projects.size()); ++p) {
        ProjectRecord *pr = project(p);
        if (!pr)
            continue;
        for (int c = 1; c <= int(pr->channels.size()); ++c)
            for (int s = 1; channel(p, c) && s <= int(channel(p, c)->stations.size()); ++s) {
                StationRecord *st = station(p, c, s);
                if (!st)
                    continue;
                if (st->hStation != 0)
                    disconnectStation(p, c, s);
                // Only topics are removed here. Items are not removed one by one before m_projects
                // is cleared.
                if (m_ddeUp)
                    m_dde.RemoveTopicDDE(narrow(stationLabel(p, c, s)));
            }
    }
    m_projects.clear();
    // Everything but the working folder is forgotten.
    m_selection = Selection{0, 0, 0, 0, 0, QString(), m_selection.workDir};
    emit projectClosed();
}

// ---- publishing ----

std::optional<int> GateEngine::deviceLength(const QString &name, bool bit)
{
    const std::optional<Device> d = deviceOf(name, bit);
    return d ? std::optional<int>(d->length) : std::nullopt;
}

bool GateEngine::resolveAddress(ItemRecord &it)
{
    const bool bit = it.isBit();
    // A name no device has (the byte mapping would give address 0, another device's value)
    // or one outside the image gets no address, and so is never watched nor written.
    if (!deviceOf(it.name, bit)) {
        log(QStringLiteral("item %1: no such device").arg(it.name));
        it.length = 0;
        return false;
    }
    if (!m_plc) {
        // Without a component, the length is estimated (1 for a bit, 4 for 'L', else 2), the
        // address stays as it was, and the result is false.
        it.length = bit ? 1 : (it.size == 'L' ? 4 : 2);
        return false;
    }
    std::int32_t address = 0;
    int length = 0;
    const plclink::CallError e = m_plc->GetAddr(it.name, address, length, bit);
    if (e) {
        showWarning(e.description);
        it.length = 0;
        return false;
    }
    it.address = address;
    // A 'L' item always spans 4 bytes, whatever length the component reports for the name.
    it.length = it.size == 'L' ? 4 : length;
    return true;
}

void GateEngine::publishItem(int p, int c, int s, int i)
{
    ItemRecord *it = item(p, c, s, i);
    if (!it)
        return;
    // A missing key becomes 0 and is logged. registerItem skips an item whose key stays 0.
    it->itemKey = itemKey(p, c, s, i).value_or(0);
    if (it->itemKey == 0)
        log(text(kTextItemKeyTooLarge).arg(it->name, stationLabel(p, c, s)));
    // With the server down the handle is 0. lookupValue and findPoked then never match this item.
    it->ddeHandle = m_ddeUp ? m_dde.AddItemDDE(narrow(stationLabel(p, c, s)), narrow(it->name)) : 0;
}

void GateEngine::publish(int p)
{
    ProjectRecord *pr = project(p);
    if (!pr)
        return;
    int topics = 0, items = 0;
    for (int c = 1; c <= int(pr->channels.size()); ++c) {
        for (int s = 1; channel(p, c) && s <= int(channel(p, c)->stations.size()); ++s) {
            StationRecord *st = station(p, c, s);
            if (!st)
                continue;
            // A topic handle of 0, which includes the server not being up, ends publishing here,
            // before the items of this and later stations are resolved.
            st->topicHandle = m_ddeUp ? m_dde.AddTopicDDE(narrow(stationLabel(p, c, s))) : 0;
            if (st->topicHandle == 0) {
                log(QStringLiteral("publishing stopped at topic %1").arg(stationLabel(p, c, s)));
                return;
            }
            ++topics;
            // The station is looked up on every pass, because resolveAddress may show a message
            // box and run events.
            for (int i = 1; station(p, c, s) && i <= int(station(p, c, s)->items.size()); ++i) {
                ItemRecord *it = item(p, c, s, i);
                if (!it)
                    continue;
                resolveAddress(*it);
                publishItem(p, c, s, i);
                it = item(p, c, s, i);
                if (!it || it->ddeHandle == 0) {
                    log(QStringLiteral("publishing stopped at item %1 of %2")
                            .arg(it ? it->name : QString(), stationLabel(p, c, s)));
                    return;
                }
                ++items;
            }
        }
    }
    log(QStringLiteral("published %1 topics, %2 items").arg(topics).arg(items));
}

// ---- connections ----

bool GateEngine::connectStation(int p, int c, int s)
{
    ChannelRecord *ch = channel(p, c);
    StationRecord *st = station(p, c, s);
    // A station that is already connected counts as success without a second Connect. A missing
    // record counts as failure.
    if (!ch || !st || st->hStation != 0)
        return st && st->hStation != 0;
    const QString label = stationLabel(p, c, s);
    // Only COM channels with a component are dialled. Any other station ends with handle 0 and is
    // reported as not connected.
    if (ch->connectionType == 'C' && m_plc) {
        const int port = ch->portNumber();
        const int number = st->stationNumber;
        const std::int32_t baud = ch->baudRate;
        std::int32_t handle = 0;
        {
            BusyScope busy(*this);
            const auto r = m_plc->Connect(port, number, baud);
            if (r.failed())
                showWarning(r.error.description);
            else
                handle = r.value;
        }
        st = station(p, c, s); // events ran: look the record up again
        if (!st) {
            // If the station was deleted while Connect ran, the fresh handle is closed so no line
            // stays open for nothing.
            if (handle != 0)
                m_plc->Disconnect(handle);
            return false;
        }
        st->hStation = handle;
    }
    if (st->hStation == 0) {
        log(QStringLiteral("%1 not connected").arg(label));
        emit stationStateChanged(p, c, s, false);
        return false;
    }
    st->connected = 1;
    // Subscribing with true ties this handle's reports to the callback. disconnectStation ends it
    // with false.
    m_plc->RegAdivse(st->hStation, QString::fromLatin1(kProgramTitle), m_callback, true);
    emit stationStateChanged(p, c, s, true);
    log(QStringLiteral("%1 connected").arg(label));
    registerItems(p, c, s);
    return true;
}

void GateEngine::registerItems(int p, int c, int s)
{
    StationRecord *st = station(p, c, s);
    if (!st)
        return;
    // Every item is registered for polling; the first pass of the station then brings every
    // value (postFirstValues). Values are not read one by one here: each direct read pauses
    // the port's polling until its next tick, about 100 ms, so a station of 500 items would
    // take most of a minute to come up, its live values frozen meanwhile, and a project of 16
    // such stations a quarter of an hour.
    int registered = 0;
    for (int i = 1; station(p, c, s) && i <= int(station(p, c, s)->items.size()); ++i) {
        const Registered r = registerItem(p, c, s, i);
        // The first failed registration gives one warning and stops the rest. Skipped items do not
        // count as registered.
        if (r == Registered::Failed) {
            showWarning(text(kTextAddItemError));
            break;
        }
        registered += r == Registered::Yes ? 1 : 0;
    }
    log(QStringLiteral("%1: %2 items registered").arg(stationLabel(p, c, s)).arg(registered));
}

GateEngine::Registered GateEngine::registerItem(int p, int c, int s, int i)
{
    const StationRecord *st = station(p, c, s);
    ItemRecord *it = item(p, c, s, i);
    if (!st || !it || !m_plc || st->hStation == 0)
        return Registered::Skipped;
    // The key is worked out when first needed, in case publishItem did not set it.
    if (it->itemKey == 0)
        it->itemKey = itemKey(p, c, s, i).value_or(0);
    if (it->itemKey == 0 || it->length == 0)
        return Registered::Skipped; // no key or no address: nothing could report it right
    const std::int32_t h = st->hStation;
    const auto added = m_plc->AddItem(h, it->itemKey, it->address, it->length, it->isBit());
    if (added.failed() || !added.value) {
        if (added.failed())
            showWarning(added.error.description);
        return Registered::Failed;
    }
    const ItemIndex at{p, c, s, i};
    // Only non-bit 4-byte items are tracked, under the station handle and address, so advise can
    // hold back their word-by-word reports.
    if (!it->isBit() && it->length == 4) {
        const quint64 key = wideKey(h, it->address);
        if (!m_wideItems.contains(key, at))
            m_wideItems.insert(key, at);
    }
    // A duplicate (registered again before it was read) is posted twice, to no harm.
    if (m_pollState)
        m_awaitingValue.push_back(at);
    return Registered::Yes;
}

void GateEngine::disconnectStation(int p, int c, int s)
{
    StationRecord *st = station(p, c, s);
    if (!st)
        return;
    // The signal goes out before the handle is cleared, whatever the outcome below.
    emit stationStateChanged(p, c, s, false);
    const std::int32_t h = st->hStation;
    st->hStation = 0;
    st->connected = 0;
    for (auto w = m_wideItems.begin(); w != m_wideItems.end();)
        w = (w.key() >> 32) == quint64(quint32(h)) ? m_wideItems.erase(w) : std::next(w);
    if (h != 0 && m_plc) {
        m_plc->RegAdivse(h, QString::fromLatin1(kProgramTitle), m_callback, false);
        m_plc->Disconnect(h);
        log(QStringLiteral("%1 disconnected").arg(stationLabel(p, c, s)));
    }
}

bool GateEngine::reconnectStation(int p, int c, int s)
{
    disconnectStation(p, c, s);
    return connectStation(p, c, s);
}

void GateEngine::connectAll()
{
    // A cancel set while connecting stops later stations. The loops still run to the end but skip
    // each remaining station.
    m_cancelConnects = false;
    for (int p = 1; p <= int(m_projects.size()); ++p)
        for (int c = 1; project(p) && c <= int(project(p)->channels.size()); ++c)
            for (int s = 1; channel(p, c) && s <= int(channel(p, c)->stations.size()); ++s)
                if (station(p, c, s) && !m_cancelConnects) {
                    // The selection follows each station as it is connected.
                    m_selection.project = p;
                    m_selection.channel = c;
                    m_selection.station = s;
                    connectStation(p, c, s);
                }
}

// ---- deletes ----

void GateEngine::deleteItem(int p, int c, int s, int i)
{
    StationRecord *st = station(p, c, s);
    ItemRecord *it = item(p, c, s, i);
    if (!st || !it)
        return;
    // The data-exchange name and PLC registration go first, while the name they were made under is
    // still set.
    if (m_ddeUp)
        m_dde.RemoveItemDDE(narrow(stationLabel(p, c, s)), narrow(it->name));
    if (st->hStation != 0 && m_plc && it->length != 0)
        m_plc->RemoveItem(st->hStation, it->address, it->length, it->isBit());
    // The record stays in its vector with an empty name, so the indices of later items do not
    // move.
    it->name.clear();
    it->ddeHandle = 0;
    markChanged(p);
}

void GateEngine::deleteStation(int p, int c, int s)
{
    StationRecord *st = station(p, c, s);
    if (!st)
        return;
    if (st->hStation != 0)
        disconnectStation(p, c, s);
    // The topic is removed by label, which needs the name. The name is cleared only afterwards.
    if (m_ddeUp)
        m_dde.RemoveTopicDDE(narrow(stationLabel(p, c, s)));
    // The record is looked up again because the disconnect may have run events.
    if ((st = station(p, c, s))) {
        st->name.clear();
        st->topicHandle = 0;
    }
    markChanged(p);
}

void GateEngine::deleteChannel(int p, int c)
{
    // Each station is deleted through deleteStation, so its line is closed and its topic removed
    // before the channel's name is cleared.
    for (int s = 1; channel(p, c) && s <= int(channel(p, c)->stations.size()); ++s)
        deleteStation(p, c, s);
    if (ChannelRecord *ch = channel(p, c))
        ch->name.clear();
    markChanged(p);
}

// ---- live values ----

plclink::AdviseSink *GateEngine::callback() const
{
    return m_callback;
}

void GateEngine::advise(std::int32_t hStation, std::int32_t hItem, std::int32_t lngAddr,
                        int intLen, std::int32_t lngVal, bool blnContact)
{
    // The component reports a 32-bit value outside the counter area word by word, highest
    // first, each while the rest of the reply is not stored yet: the low word under the
    // item's key, the high word under no key or another item's. Such an item is posted once
    // the reply is stored, whole.
    if (!blnContact)
        wideTouched(hStation, lngAddr, intLen);
    // A report without a key was only useful for the wide-item check above.
    if (hItem == 0)
        return;
    const ItemIndex at = decodeItemKey(hItem);
    const StationRecord *st = station(at.project, at.channel, at.station);
    ItemRecord *it = item(at.project, at.channel, at.station, at.item);
    // A call for a station handle that is not the station's now (a reconnect replaced it),
    // or for an item that was since changed, would put a stale value on a live item.
    if (!st || !it || st->hStation != hStation || it->address != lngAddr ||
        it->isBit() != blnContact)
        return;
    // A tracked 32-bit item is not posted from a single word. flushWide posts it once the whole
    // reply is stored.
    if (!blnContact && it->length == 4 && m_wideItems.contains(wideKey(hStation, lngAddr), at))
        return;
    it->value = lngVal;
    postValue(*it);
}

void GateEngine::wideTouched(std::int32_t hStation, std::int32_t address, int length)
{
    if (m_wideItems.isEmpty())
        return;
    // Every 32-bit item whose four bytes overlap the reported ones.
    for (std::int32_t start = address - 3; start < address + std::max(length, 1); ++start)
        for (auto w = m_wideItems.constFind(wideKey(hStation, start));
             w != m_wideItems.constEnd() && w.key() == wideKey(hStation, start); ++w)
            addOnce(m_wideDirty, *w);
    // The flag lets only one flush be queued per turn of the event loop, however many reports
    // arrive first.
    if (!m_wideDirty.empty() && !m_wideFlushQueued) {
        m_wideFlushQueued = true;
        // Runs once the component has stored the whole reply and returned to the event loop.
        QTimer::singleShot(0, this, &GateEngine::flushWide);
    }
}

void GateEngine::flushWide()
{
    m_wideFlushQueued = false;
    // The list is taken and emptied before the loop, so reports during GetItem collect for a new
    // flush.
    const std::vector<ItemIndex> dirty = std::exchange(m_wideDirty, {});
    for (const ItemIndex &at : dirty) {
        const StationRecord *st = station(at.project, at.channel, at.station);
        ItemRecord *it = item(at.project, at.channel, at.station, at.item);
        if (!m_plc || !st || !it || st->hStation == 0 || it->isBit() || it->length != 4)
            continue;
        const std::int32_t h = st->hStation;
        if (m_pollState && !m_pollState->ValueRead(h, it->address, 4, false)) {
            // Not all four bytes read since registering, or a reply is still being stored:
            // the value comes whole once they are (postFirstValues).
            addOnce(m_awaitingValue, at);
            continue;
        }
        std::int32_t whole = 0;
        // The last argument is false, so GetItem takes the value from the image without waiting
        // for an exchange.
        if (m_plc->GetItem(h, it->address, 4, whole, false, false).failed())
            continue;
        it->value = whole;
        postValue(*it);
    }
}

void GateEngine::postFirstValues()
{
    if (m_awaitingValue.empty() || !m_plc || !m_pollState)
        return;
    const std::vector<ItemIndex> awaiting = std::exchange(m_awaitingValue, {});
    for (const ItemIndex &at : awaiting) {
        const StationRecord *st = station(at.project, at.channel, at.station);
        ItemRecord *it = item(at.project, at.channel, at.station, at.item);
        if (!st || !it || st->hStation == 0 || it->length == 0)
            continue;
        const std::int32_t h = st->hStation;
        if (!m_pollState->ValueRead(h, it->address, it->length, it->isBit())) {
            // An item whose value is not read yet goes back into the list and is tried again on
            // the next tick.
            m_awaitingValue.push_back(at);
            continue;
        }
        // From the image polling keeps: no exchange, the value just read.
        std::int32_t value = 0;
        if (m_plc->GetItem(h, it->address, it->length, value, it->isBit(), false).failed())
            continue;
        it->value = value;
        postValue(*it);
    }
}

void GateEngine::postValue(ItemRecord &it)
{
    // The text is refreshed before the value goes to clients and listeners, so valuePosted carries
    // the matching text.
    it.valueText = formatValue(it.value, it.displayFormat, it.size);
    if (m_ddeUp && it.ddeHandle != 0)
        m_dde.PostAdviseDDE(it.ddeHandle, it.value);
    emit valuePosted(it);
}

QString GateEngine::pokeRefusal(const ItemRecord &it, std::int32_t value)
{
    if (it.length == 0)
        return QStringLiteral("no such device");
    const int bits = plc::heldBits(it.name.toStdString(), it.length, it.isBit());
    if (plc::fitsBits(value, bits))
        return {};
    if (bits == 1)
        return QStringLiteral("a bit is 0 or 1");
    // For example, 16 bits gives "the item holds -32768 to 65535".
    return QStringLiteral("the item holds %1 to %2")
        .arg(-(qint64(1) << (bits - 1)))
        .arg((qint64(1) << bits) - 1);
}

std::optional<ItemIndex> GateEngine::findPoked(std::uint32_t hTopic, std::uint32_t hItem)
{
    // A linear search by both handles returns the first live item that matches.
    for (int p = 1; p <= int(m_projects.size()); ++p)
        for (int c = 1; project(p) && c <= int(project(p)->channels.size()); ++c)
            for (int s = 1; channel(p, c) && s <= int(channel(p, c)->stations.size()); ++s) {
                const StationRecord *st = station(p, c, s);
                if (!st || st->topicHandle != hTopic)
                    continue;
                for (int i = 1; i <= int(st->items.size()); ++i)
                    if (const ItemRecord *it = item(p, c, s, i); it && it->ddeHandle == hItem)
                        return ItemIndex{p, c, s, i};
            }
    return std::nullopt;
}

std::int32_t GateEngine::poke(std::uint32_t hTopic, std::uint32_t hItem, std::int32_t value,
                              PokeDone done)
{
    const std::optional<ItemIndex> at = findPoked(hTopic, hItem);
    const ItemRecord *it = at ? item(at->project, at->channel, at->station, at->item) : nullptr;
    if (!it) {
        if (done)
            done(QStringLiteral("no such item"));
        // REFUSE answers the client at once. HOLD, below, means the write follows later.
        return DDECORE_POKE_REFUSE;
    }
    // Refused before anything is sent: a value the device cannot hold would be cut on the
    // way and the PLC would hold another one.
    if (const QString why = pokeRefusal(*it, value); !why.isEmpty()) {
        if (done)
            done(why); // the one who asked reports it
        else
            log(QStringLiteral("poke %1 %2 = %3 refused: %4")
                    .arg(stationLabel(at->project, at->channel, at->station), it->name)
                    .arg(value)
                    .arg(why));
        return DDECORE_POKE_REFUSE;
    }
    // When the engine is busy, no drain is scheduled. The poke waits in the queue.
    m_pokes.push_back({hTopic, hItem, value, std::move(done)});
    if (!busy())
        QTimer::singleShot(0, this, &GateEngine::drainPokes);
    return DDECORE_POKE_HOLD;
}

void GateEngine::drainPokes()
{
    // busy() is checked before each write, so a write that leaves the engine busy stops the drain.
    while (!busy() && !m_pokes.empty()) {
        const Poke next = m_pokes.front();
        m_pokes.pop_front();
        writePoke(next);
    }
}

void GateEngine::writePoke(const Poke &pk)
{
    // Every way out reports to the one who asked, when anyone did. An empty text means success.
    const auto finish = [&pk](const QString &refusal) {
        if (pk.done)
            pk.done(refusal);
    };
    // The item is looked up by handles again, because it may have been deleted or republished
    // while the poke waited.
    const std::optional<ItemIndex> at = findPoked(pk.topic, pk.item);
    if (!at)
        return finish(QStringLiteral("no such item"));
    if (!m_plc)
        return finish(QStringLiteral("no PLC component"));
    const auto [p, c, s, i] = *at;
    const StationRecord *st = station(p, c, s);
    const ItemRecord *it = item(p, c, s, i);
    const QString what = stationLabel(p, c, s) + QLatin1Char(' ') + it->name;
    // The item may have been edited since the poke was taken.
    if (const QString why = pokeRefusal(*it, pk.value); !why.isEmpty()) {
        if (!pk.done)
            log(QStringLiteral("poke %1 = %2 refused: %3").arg(what).arg(pk.value).arg(why));
        return finish(why);
    }
    // Handle, address, length and bit flag are copied before SetItem, because the record may
    // change while it runs.
    const std::int32_t h = st->hStation, address = it->address;
    const int length = it->length;
    const bool bit = it->isBit();
    bool written = false;
    {
        BusyScope busy(*this);
        const auto r = m_plc->SetItem(h, address, length, pk.value, bit);
        written = !r.failed() && r.value;
    }
    ItemRecord *now = item(p, c, s, i); // events ran: look the record up again
    if (!written) {
        if (!pk.done)
            log(QStringLiteral("poke %1 = %2 not written").arg(what).arg(pk.value));
        return finish(QStringLiteral("not written: the PLC did not acknowledge"));
    }
    // Success is reported as soon as the PLC acknowledges, even if the item changed meanwhile.
    finish({});
    // The value is posted only when the item still names the same device that was written.
    if (!now || now->address != address || now->length != length || now->isBit() != bit)
        return;
    // The PLC holds it now; the next poll reads the same.
    now->value = valueAsRead(*now, pk.value);
    // Any pending first-value post for this item is dropped, since its value is now the written
    // one.
    m_awaitingValue.erase(std::remove(m_awaitingValue.begin(), m_awaitingValue.end(), *at),
                          m_awaitingValue.end());
    postValue(*now);
}

std::int32_t GateEngine::lookupValue(std::uint32_t hTopic, std::uint32_t hItem) const
{
    // Channels, stations and items that are not live are skipped. Nothing matching gives 0.
    for (const ProjectRecord &pr : m_projects)
        for (const ChannelRecord &ch : pr.channels)
            for (const StationRecord &st : ch.stations)
                if (ch.live() && st.live() && st.topicHandle == hTopic)
                    for (const ItemRecord &it : st.items)
                        if (it.live() && it.ddeHandle == hItem)
                            return it.value;
    return 0;
}

// ---- timer ----

void GateEngine::tick()
{
    // A new status text is shown for kStatusTicks ticks and then replaced by a single space.
    if (!m_pendingStatus.isEmpty()) {
        m_statusText = m_pendingStatus;
        m_pendingStatus.clear();
        m_statusCountdown = kStatusTicks;
        emit statusTextChanged(m_statusText);
    } else if (m_statusCountdown > 0 && --m_statusCountdown == 0) {
        m_statusText = QStringLiteral(" ");
        emit statusTextChanged(m_statusText);
    }
    // Waiting first values are tried on every tick, before the refresh signal goes out.
    postFirstValues();
    emit refreshTick();
}

void GateEngine::showWarning(const QString &message) const
{
    platform::showMessage(message, QString::fromLatin1(kProgramTitle),
                          platform::MessageIcon::Exclamation);
}

} // namespace ddegate
