/*
 * Keeps the per-user component registry file and turns its entries into live objects. Each entry
 * is a settings group named by the programmatic identifier, holding ClassId, Library and
 * Description. writeRegistration and removeRegistration edit these groups, and findRegistration
 * reads one back. createObjectRaw goes from an entry, through the library's DllGetClassObject
 * export and its class factory, to an object. runRegistrationExport loads a library by absolute
 * path and calls its register or unregister export.
 */
#include "platform/registry.h"

#include "platform/settings.h"

#include <QFileInfo>
#include <QLibrary>
#include <QSettings>

namespace platform {

namespace {

// The application name given to settingsPath and openSettings, so the registry lives in
// components.conf in the settings folder.
constexpr char kComponentsApp[] = "components";

using GetClassObjectFn = int (*)(const char *, const char *, void **);
using RegisterFn = int (*)();

// Only an absolute path of an existing regular file is ever loaded: a registration must not
// make a program search the library path or load whatever a relative name finds.
bool isLoadablePath(const QString &path)
{
    const QFileInfo info(path);
    return !path.isEmpty() && info.isAbsolute() && info.isFile();
}

// Reinterprets the result as unsigned and pads it to eight hex digits, so comresult::Fail prints
// as 0x80004005 rather than a negative decimal.
QString hex(int value)
{
    return QStringLiteral("0x%1").arg(static_cast<unsigned>(value), 8, 16, QLatin1Char('0'));
}

} // namespace

QString componentsFile()
{
    return settingsPath(kComponentsApp);
}

bool writeRegistration(const ComponentEntry &entry, QString *error)
{
    // Checked before the settings are opened, so a rejected entry leaves the file untouched. The
    // message names the library path whichever of the three checks failed.
    if (entry.progId.isEmpty() || entry.classId.isEmpty() || !isLoadablePath(entry.library)) {
        if (error)
            *error = QStringLiteral("not an absolute path of an existing library: ") + entry.library;
        return false;
    }
    auto settings = openSettings(kComponentsApp);
    settings->beginGroup(entry.progId);
    settings->setValue("ClassId", entry.classId);
    settings->setValue("Library", entry.library);
    settings->setValue("Description", entry.description);
    settings->endGroup();
    // Flushes now so that status() reports a failed write here rather than leaving it unseen until
    // the object is destroyed.
    settings->sync();
    if (settings->status() != QSettings::NoError) {
        if (error)
            *error = QStringLiteral("cannot write ") + componentsFile();
        return false;
    }
    return true;
}

bool removeRegistration(const QString &progId, const QString &library)
{
    auto settings = openSettings(kComponentsApp);
    settings->beginGroup(progId);
    const QString registered = settings->value("Library").toString();
    settings->endGroup();
    // A missing entry counts as removed, so unregistering twice still returns true.
    if (registered.isEmpty())
        return true;
    // QFileInfo equality compares the files, not the strings. An entry that another library
    // registered is kept, and false is returned.
    if (QFileInfo(registered) != QFileInfo(library))
        return false;
    // Called outside any group, this removes the whole group with all three of its keys.
    settings->remove(progId);
    settings->sync();
    return settings->status() == QSettings::NoError;
}

std::optional<ComponentEntry> findRegistration(const QString &progId)
{
    auto settings = openSettings(kComponentsApp);
    settings->beginGroup(progId);
    ComponentEntry e{progId, settings->value("ClassId").toString(),
                     settings->value("Library").toString(),
                     settings->value("Description").toString()};
    settings->endGroup();
    // Description may be empty, but an entry lacking ClassId or Library is treated as not
    // registered.
    if (e.classId.isEmpty() || e.library.isEmpty())
        return std::nullopt;
    return e;
}

int createObjectRaw(const QString &progId, const char *interfaceId, void **object,
                    QString *message)
{
    auto fail = [&](int error, const QString &why) {
        if (message)
            *message = QStringLiteral("Can't create object %1: %2").arg(progId, why);
        return error;
    };
    *object = nullptr;
    const auto entry = findRegistration(progId);
    if (!entry)
        return fail(kErrorCannotCreateObject, QStringLiteral("the class is not registered"));
    // Checked again at creation time because the file may have been edited, or the library
    // removed, since registration.
    if (!isLoadablePath(entry->library))
        return fail(kErrorCannotCreateObject,
                    QStringLiteral("the registered library %1 does not exist").arg(entry->library));
    QLibrary library(entry->library);
    if (!library.load())
        return fail(kErrorCannotCreateObject, library.errorString());
    auto getClassObject =
        reinterpret_cast<GetClassObjectFn>(library.resolve("DllGetClassObject"));
    if (!getClassObject)
        return fail(kErrorCannotCreateObject,
                    entry->library + QStringLiteral(" has no class factory"));
    void *f = nullptr;
    // Kept in a named QByteArray so that the C string stays alive for the whole call.
    const QByteArray classId = entry->classId.toLatin1();
    int hr = getClassObject(classId.constData(), ClassFactory::kInterfaceId, &f);
    if (hr != comresult::Ok || !f)
        return fail(kErrorCannotCreateObject,
                    QStringLiteral("the library refuses class %1 (%2)").arg(entry->classId, hex(hr)));
    // adopt takes over the reference that DllGetClassObject handed out. The factory is released
    // when this function returns.
    auto factory = ComPtr<ClassFactory>::adopt(static_cast<ClassFactory *>(f));
    void *obj = nullptr;
    hr = factory->createInstance(interfaceId, &obj);
    // Tested before the general failure so that the client gets kErrorNoSuchInterface (430) rather
    // than 429.
    if (hr == comresult::NoInterface)
        return fail(kErrorNoSuchInterface,
                    QStringLiteral("the object has no interface %1").arg(QLatin1String(interfaceId)));
    if (hr != comresult::Ok || !obj)
        return fail(kErrorCannotCreateObject,
                    QStringLiteral("the class factory failed (%1)").arg(hex(hr)));
    *object = obj;
    if (message)
        message->clear();
    return 0;
}

int runRegistrationExport(const QString &libraryPath, bool unregister, QString *message)
{
    const char *exportName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    // A relative argument is resolved against the current directory, never against the library
    // search path.
    const QString path = QFileInfo(libraryPath).absoluteFilePath();
    auto say = [&](int result, const QString &text) {
        if (message)
            *message = text;
        return result;
    };
    if (!isLoadablePath(path))
        return say(comresult::Fail, QStringLiteral("%1: no such library").arg(path));
    QLibrary library(path);
    if (!library.load())
        return say(comresult::Fail, library.errorString());
    auto fn = reinterpret_cast<RegisterFn>(library.resolve(exportName));
    if (!fn)
        return say(comresult::Fail,
                   QStringLiteral("%1 was loaded, but the entry point %2 was not found.")
                       .arg(path, QLatin1String(exportName)));
    // The export's own result is returned as it is, so a nonzero value such as RegistrationFailed
    // reaches the caller unchanged.
    const int hr = fn();
    if (hr != comresult::Ok)
        return say(hr, QStringLiteral("%1 in %2 failed with %3.")
                           .arg(QLatin1String(exportName), path, hex(hr)));
    return say(hr, QStringLiteral("%1 in %2 succeeded.").arg(QLatin1String(exportName), path));
}

} // namespace platform
