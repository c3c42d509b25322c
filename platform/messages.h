#pragma once

// One interface for message boxes. A window program installs a sink that shows a box; a
// headless program prints to stderr and takes the default answer; tests capture the texts
// and script the answers, so no test waits on a modal box.

#include <QList>
#include <QString>

namespace platform {

enum class MessageIcon { None, Information, Exclamation, Critical, Question };
enum class MessageButtons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel, AbortRetryIgnore };
enum class MessageAnswer { Ok, Cancel, Yes, No, Retry, Abort, Ignore };

struct Message {
    QString text;
    QString title;
    MessageIcon icon = MessageIcon::None;
    MessageButtons buttons = MessageButtons::Ok;
    MessageAnswer defaultAnswer = MessageAnswer::Ok;
};

class MessageSink
{
public:
    virtual ~MessageSink() = default;
    // Shows the message and returns the answer; may let events run while it waits.
    virtual MessageAnswer show(const Message &message) = 0;
};

// The sink every message of the process goes to; stderr until a program installs another.
MessageSink &messageSink();
// Installs `sink` (not owned) for the whole process; nullptr restores stderr.
void setMessageSink(MessageSink *sink);

// Shortcut: shows a message through the installed sink.
MessageAnswer showMessage(const QString &text, const QString &title,
                          MessageIcon icon = MessageIcon::Exclamation,
                          MessageButtons buttons = MessageButtons::Ok,
                          MessageAnswer defaultAnswer = MessageAnswer::Ok);

// Prints "title: text" on stderr and takes the default answer.
class StderrMessageSink : public MessageSink
{
public:
    MessageAnswer show(const Message &message) override;
};

// Records every message; answers from a script, then with each message's default.
// Installs itself on construction and restores the previous sink on destruction.
class CapturedMessages : public MessageSink
{
public:
    CapturedMessages();
    ~CapturedMessages() override;
    CapturedMessages(const CapturedMessages &) = delete;
    CapturedMessages &operator=(const CapturedMessages &) = delete;

    MessageAnswer show(const Message &message) override;

    void scriptAnswer(MessageAnswer answer) { m_script.append(answer); }
    const QList<Message> &messages() const { return m_messages; }
    QStringList texts() const;
    void clear() { m_messages.clear(); }

private:
    MessageSink *m_previous;
    QList<Message> m_messages;
    QList<MessageAnswer> m_script;
};

} // namespace platform
