// The four C exports that make libplclink.so a registrable component library.

#include "plclink/commplccbobject.h"
#include "platform/registry.h"

#include <QFileInfo>
#include <QString>

#include <dlfcn.h>

namespace {

// Absolute path of this library, as the dynamic loader mapped it.
QString ownPath()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&ownPath), &info) == 0 || !info.dli_fname)
        return {};
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).canonicalFilePath();
}

} // namespace

extern "C" {

// Registers plclink.commPlcCB for the current user. 0 on success.
Q_DECL_EXPORT int DllRegisterServer()
{
    const platform::ComponentEntry entry{QString::fromLatin1(plclink::kProgId),
                                         QString::fromLatin1(plclink::kClassId), ownPath(),
                                         QString::fromLatin1(plclink::kDescription)};
    return platform::writeRegistration(entry) ? platform::comresult::Ok
                                              : platform::comresult::RegistrationFailed;
}

// Removes the registration when it names this library. 0 on success.
Q_DECL_EXPORT int DllUnregisterServer()
{
    return platform::removeRegistration(QString::fromLatin1(plclink::kProgId), ownPath())
               ? platform::comresult::Ok
               : platform::comresult::RegistrationFailed;
}

// The class factory of commPlcCB seen as `interfaceId`.
Q_DECL_EXPORT int DllGetClassObject(const char *classId, const char *interfaceId, void **object)
{
    if (!object)
        return platform::comresult::Fail;
    *object = nullptr;
    if (!platform::Component::sameId(classId, plclink::kClassId))
        return platform::comresult::ClassNotAvailable;
    void *f = plclink::classFactory().queryInterface(interfaceId);
    if (!f)
        return platform::comresult::NoInterface;
    *object = f;
    return platform::comresult::Ok;
}

// 0 when no object is alive and the factory is not locked, 1 otherwise.
Q_DECL_EXPORT int DllCanUnloadNow()
{
    return plclink::canUnloadNow() ? platform::comresult::Ok : platform::comresult::False;
}

} // extern "C"
