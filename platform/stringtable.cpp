/*
 * Maps locale names to one of three languages, lets a program-wide override win over the system
 * locale, and looks texts up by id, falling back to English.
 */
#include "platform/stringtable.h"

#include <QLocale>

namespace platform {

namespace {
std::optional<Language> g_override;
} // namespace

Language languageOfLocale(const QString &localeName)
{
    // Lower-casing and turning '-' into '_' makes spellings such as "zh-TW" and "ZH_tw" match the
    // same tests. For example, "zh-Hant-HK" becomes "zh_hant_hk" and gives Traditional Chinese.
    const QString name = localeName.toLower().replace('-', '_');
    if (!name.startsWith(QLatin1String("zh")))
        return Language::English;
    if (name.contains(QLatin1String("_tw")) || name.contains(QLatin1String("_hk"))
        || name.contains(QLatin1String("hant")))
        return Language::TraditionalChinese;
    return Language::SimplifiedChinese;
}

Language currentLanguage()
{
    if (g_override)
        return *g_override;
    return languageOfLocale(QLocale::system().name());
}

void setLanguageOverride(std::optional<Language> language)
{
    g_override = language;
}

StringTable::StringTable(std::initializer_list<Entry> entries)
{
    for (const Entry &e : entries)
        m_entries.insert(e.id, e);
}

QString StringTable::text(int id, Language language) const
{
    const auto it = m_entries.constFind(id);
    if (it == m_entries.constEnd())
        return {};
    // A null traditional or simplified pointer keeps the English text, so an entry needs nothing
    // but its English column.
    const char *chosen = it->english;
    if (language == Language::TraditionalChinese && it->traditional)
        chosen = it->traditional;
    else if (language == Language::SimplifiedChinese && it->simplified)
        chosen = it->simplified;
    return QString::fromUtf8(chosen);
}

} // namespace platform
