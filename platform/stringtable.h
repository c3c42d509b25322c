#pragma once

// Compiled-in string tables: id -> English (1033), Traditional Chinese (1028) and Simplified
// Chinese (2052). The language follows the user's locale unless a program or test sets it.

#include <QHash>
#include <QString>
#include <initializer_list>
#include <optional>

#include "protocol/language.h"

namespace platform {

using plc::Language;

// zh_TW / zh_HK -> Traditional Chinese, other zh -> Simplified Chinese, else English.
Language languageOfLocale(const QString &localeName);

// The language texts are shown in: the override when one is set, else the system locale's.
Language currentLanguage();
void setLanguageOverride(std::optional<Language> language);

class StringTable
{
public:
    struct Entry {
        int id;
        const char *english;
        const char *traditional;
        const char *simplified;
    };

    StringTable(std::initializer_list<Entry> entries);

    // The text of `id` in `language`; English when that language has none, empty for an
    // unknown id.
    QString text(int id, Language language) const;
    QString text(int id) const { return text(id, currentLanguage()); }
    bool contains(int id) const { return m_entries.contains(id); }

private:
    QHash<int, Entry> m_entries;
};

} // namespace platform
