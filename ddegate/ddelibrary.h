#pragma once

// libddecore bound by its seven export names. The library is looked for in the program's own
// folder first, then by the system's library search, and loaded at the first call of any
// export; then every export is looked up by name at once, so a library that lacks one is found
// out at start-up rather than in the middle of serving.

#include "ddecore/ddecore.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace ddegate {

inline constexpr char kDdeLibraryName[] = "libddecore.so";

class DdeLibrary
{
public:
    // `candidates`: paths tried in order; empty for the program's folder, then the search.
    explicit DdeLibrary(QStringList candidates = {});
    ~DdeLibrary();
    DdeLibrary(const DdeLibrary &) = delete;
    DdeLibrary &operator=(const DdeLibrary &) = delete;

    // Loads the library and its exports when not done yet. False with error() naming the
    // library and what is missing.
    bool load();
    bool loaded() const { return m_handle != nullptr; }
    QString error() const { return m_error; }

    // The exports; each loads the library first. On a library that did not load they do
    // nothing and return 0.
    uint32_t SetupDDE(uint32_t hostInstance, DdeValueCallback reserved, DdePokeCallback poke);
    int32_t UninitializeDDE();
    uint32_t AddTopicDDE(const QByteArray &topic);
    int32_t RemoveTopicDDE(const QByteArray &topic);
    uint32_t AddItemDDE(const QByteArray &topic, const QByteArray &item);
    int32_t RemoveItemDDE(const QByteArray &topic, const QByteArray &item);
    void PostAdviseDDE(uint32_t hItem, int32_t value);

private:
    struct Exports {
        decltype(&::SetupDDE) setup = nullptr;
        decltype(&::UninitializeDDE) uninitialize = nullptr;
        decltype(&::AddTopicDDE) addTopic = nullptr;
        decltype(&::RemoveTopicDDE) removeTopic = nullptr;
        decltype(&::AddItemDDE) addItem = nullptr;
        decltype(&::RemoveItemDDE) removeItem = nullptr;
        decltype(&::PostAdviseDDE) postAdvise = nullptr;
    };
    QStringList m_candidates;
    void *m_handle = nullptr;
    Exports m_exports;
    QString m_error;
    bool m_tried = false;
};

} // namespace ddegate
