/*
 * Shows a Message as a modal QMessageBox over the active window. It translates the platform's
 * button sets and icons into Qt's. One answer table serves both directions: it chooses the default
 * button before exec and maps the clicked button back to an answer afterwards.
 */
#include "platform/widgets/boxmessages.h"

#include <QApplication>
#include <QMessageBox>

namespace platform {

namespace {

QMessageBox::StandardButtons buttonsOf(MessageButtons b)
{
    switch (b) {
    case MessageButtons::Ok: return QMessageBox::Ok;
    case MessageButtons::OkCancel: return QMessageBox::Ok | QMessageBox::Cancel;
    case MessageButtons::YesNo: return QMessageBox::Yes | QMessageBox::No;
    case MessageButtons::YesNoCancel: return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    case MessageButtons::RetryCancel: return QMessageBox::Retry | QMessageBox::Cancel;
    case MessageButtons::AbortRetryIgnore:
        return QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore;
    }
    // Reached for a value no case names; the box then shows a single Ok button.
    return QMessageBox::Ok;
}

QMessageBox::Icon iconOf(MessageIcon i)
{
    switch (i) {
    case MessageIcon::None: return QMessageBox::NoIcon;
    case MessageIcon::Information: return QMessageBox::Information;
    case MessageIcon::Exclamation: return QMessageBox::Warning;
    case MessageIcon::Critical: return QMessageBox::Critical;
    case MessageIcon::Question: return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

constexpr struct {
    MessageAnswer answer;
    QMessageBox::StandardButton button;
} kAnswers[] = {
    {MessageAnswer::Ok, QMessageBox::Ok},       {MessageAnswer::Cancel, QMessageBox::Cancel},
    {MessageAnswer::Yes, QMessageBox::Yes},     {MessageAnswer::No, QMessageBox::No},
    {MessageAnswer::Retry, QMessageBox::Retry}, {MessageAnswer::Abort, QMessageBox::Abort},
    {MessageAnswer::Ignore, QMessageBox::Ignore},
};

} // namespace

MessageAnswer BoxMessageSink::show(const Message &message)
{
    QMessageBox box(iconOf(message.icon), message.title, message.text, buttonsOf(message.buttons),
                    QApplication::activeWindow());
    // When no table entry matches defaultAnswer, no default button is set and the box keeps Qt's
    // own choice.
    for (const auto &a : kAnswers)
        if (a.answer == message.defaultAnswer)
            box.setDefaultButton(a.button);
    const auto clicked = static_cast<QMessageBox::StandardButton>(box.exec());
    for (const auto &a : kAnswers)
        if (a.button == clicked)
            return a.answer;
    // A result that matches no entry in the table falls back to the caller's default answer. An
    // example is a close that gives no standard button.
    return message.defaultAnswer;
}

} // namespace platform
