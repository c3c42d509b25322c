/*
 * Routes every message of the process to one sink: the installed one, or else a static stderr
 * sink. CapturedMessages sets itself as the sink over the previous one and puts that one back when
 * destroyed, so nested captures must end in the reverse order of their creation.
 */
#include "platform/messages.h"

#include "platform/programinfo.h"

#include <QStringList>
#include <cstdio>

namespace platform {

namespace {
StderrMessageSink g_stderrSink;
MessageSink *g_sink = nullptr;
} // namespace

MessageSink &messageSink()
{
    return g_sink ? *g_sink : g_stderrSink;
}

void setMessageSink(MessageSink *sink)
{
    g_sink = sink;
}

MessageAnswer showMessage(const QString &text, const QString &title, MessageIcon icon,
                          MessageButtons buttons, MessageAnswer defaultAnswer)
{
    return messageSink().show({text, title, icon, buttons, defaultAnswer});
}

MessageAnswer StderrMessageSink::show(const Message &message)
{
    QString line = message.title.isEmpty() ? message.text : message.title + ": " + message.text;
    // Only Critical and Exclamation get a journal priority; every other icon prints as plain text.
    if (message.icon == MessageIcon::Critical)
        line = forJournal(LinePriority::Error, line);
    else if (message.icon == MessageIcon::Exclamation)
        line = forJournal(LinePriority::Warning, line);
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
    return message.defaultAnswer;
}

// Saves g_sink itself rather than messageSink(), so a previous null is restored as null and
// messages go back to stderr.
CapturedMessages::CapturedMessages() : m_previous(g_sink)
{
    setMessageSink(this);
}

CapturedMessages::~CapturedMessages()
{
    setMessageSink(m_previous);
}

MessageAnswer CapturedMessages::show(const Message &message)
{
    m_messages.append(message);
    // Scripted answers are used first to last, one per message; once they run out, each message
    // gets its own default.
    if (!m_script.isEmpty())
        return m_script.takeFirst();
    return message.defaultAnswer;
}

QStringList CapturedMessages::texts() const
{
    QStringList out;
    for (const Message &m : m_messages)
        out.append(m.text);
    return out;
}

} // namespace platform
