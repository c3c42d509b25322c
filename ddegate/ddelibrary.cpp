/*
 * Binds the data-exchange library at run time through dlopen and dlsym. load() walks the
 * candidates once, fills a table of seven function pointers, and keeps the handle for the life of
 * the object. Each export wrapper calls load() first and returns 0 (or does nothing) when the
 * library or any entry point could not be had. After a failed attempt, every later call fails at
 * once and error() keeps the reason.
 */
#include "ddegate/ddelibrary.h"

#include "ddegate/texts.h"

#include "platform/programinfo.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

namespace ddegate {

DdeLibrary::DdeLibrary(QStringList candidates) : m_candidates(std::move(candidates))
{
    // The bundled copy is added only when a QCoreApplication exists. The bare name is always added
    // last, so the system's search is the fallback.
    if (m_candidates.isEmpty()) {
        if (QCoreApplication::instance())
            m_candidates.append(platform::bundledLibrary(QLatin1String(kDdeLibraryName)));
        m_candidates.append(QString::fromLatin1(kDdeLibraryName)); // the system's search
    }
}

DdeLibrary::~DdeLibrary()
{
    // The library stays loaded: it may still own sockets and timers of the event loop.
}

bool DdeLibrary::load()
{
    if (m_handle)
        return true;
    // m_tried limits the attempt to one. After a failure, later calls return false without
    // touching the file system again, and the first error message stays.
    if (m_tried)
        return false;
    m_tried = true;
    QString reasons;
    for (const QString &candidate : m_candidates) {
        // A bare name goes through the system's search; a path is taken only when it is there.
        if (candidate.contains(QLatin1Char('/')) && !QFileInfo::exists(candidate))
            continue;
        // RTLD_NOW resolves the library's own symbols at load time, so a missing dependency fails
        // here rather than at some later export call. RTLD_LOCAL keeps its symbols out of the
        // global namespace.
        m_handle = ::dlopen(QFile::encodeName(candidate).constData(), RTLD_NOW | RTLD_LOCAL);
        if (m_handle)
            break;
        // Only the last failing candidate's dlerror text reaches the message, because each failure
        // overwrites the one before.
        if (const char *e = ::dlerror())
            reasons = QString::fromLocal8Bit(e);
    }
    if (!m_handle) {
        m_error = text(kTextLibraryMissing)
                      .arg(QLatin1String(kDdeLibraryName),
                           reasons.isEmpty() ? QStringLiteral("not found") : reasons);
        return false;
    }
    struct Want {
        const char *name;
        void **slot;
    };
    // Each export name is paired with the address of its slot in m_exports, so one loop fills all
    // seven pointers.
    const Want wants[] = {
        {"SetupDDE", reinterpret_cast<void **>(&m_exports.setup)},
        {"UninitializeDDE", reinterpret_cast<void **>(&m_exports.uninitialize)},
        {"AddTopicDDE", reinterpret_cast<void **>(&m_exports.addTopic)},
        {"RemoveTopicDDE", reinterpret_cast<void **>(&m_exports.removeTopic)},
        {"AddItemDDE", reinterpret_cast<void **>(&m_exports.addItem)},
        {"RemoveItemDDE", reinterpret_cast<void **>(&m_exports.removeItem)},
        {"PostAdviseDDE", reinterpret_cast<void **>(&m_exports.postAdvise)},
    };
    for (const Want &w : wants) {
        *w.slot = ::dlsym(m_handle, w.name);
        // One missing entry point closes the handle and clears the whole table. loaded() then
        // stays false and no wrapper can call through a half-filled table. Because m_tried is
        // already set, there is no second attempt.
        if (!*w.slot) {
            m_error = text(kTextLibraryMissing)
                          .arg(QLatin1String(kDdeLibraryName),
                               QStringLiteral("it has no entry point %1").arg(w.name));
            ::dlclose(m_handle);
            m_handle = nullptr;
            m_exports = {};
            return false;
        }
    }
    return true;
}

uint32_t DdeLibrary::SetupDDE(uint32_t hostInstance, DdeValueCallback reserved,
                              DdePokeCallback poke)
{
    // When loading fails, the result is 0, the same value the header gives for a library that did
    // not load.
    return load() ? m_exports.setup(hostInstance, reserved, poke) : 0;
}

int32_t DdeLibrary::UninitializeDDE()
{
    return load() ? m_exports.uninitialize() : 0;
}

uint32_t DdeLibrary::AddTopicDDE(const QByteArray &topic)
{
    return load() ? m_exports.addTopic(topic.constData()) : 0;
}

int32_t DdeLibrary::RemoveTopicDDE(const QByteArray &topic)
{
    return load() ? m_exports.removeTopic(topic.constData()) : 0;
}

uint32_t DdeLibrary::AddItemDDE(const QByteArray &topic, const QByteArray &item)
{
    return load() ? m_exports.addItem(topic.constData(), item.constData()) : 0;
}

int32_t DdeLibrary::RemoveItemDDE(const QByteArray &topic, const QByteArray &item)
{
    return load() ? m_exports.removeItem(topic.constData(), item.constData()) : 0;
}

void DdeLibrary::PostAdviseDDE(uint32_t hItem, int32_t value)
{
    // PostAdviseDDE has no result, so a library that did not load makes it a silent no-op.
    if (load())
        m_exports.postAdvise(hItem, value);
}

} // namespace ddegate
