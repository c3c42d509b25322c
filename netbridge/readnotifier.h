#pragma once

// The read notifier of the gateway's own sockets. It calls its socket straight from the
// loop's event, as Qt's own sockets do with theirs, where a plain notifier's activated
// signals (two per arrival) would cost more than reading the request.

#include <QEvent>
#include <QSocketNotifier>

#include <functional>
#include <utility>

namespace netbridge {

class ReadNotifier : public QSocketNotifier
{
public:
    ReadNotifier(qintptr descriptor, std::function<void()> onReadable, QObject *parent)
        : QSocketNotifier(descriptor, QSocketNotifier::Read, parent),
          m_onReadable(std::move(onReadable))
    {
    }

protected:
    bool event(QEvent *e) override
    {
        if (e->type() != QEvent::SockAct)
            return QSocketNotifier::event(e);
        m_onReadable();
        return true;
    }

private:
    std::function<void()> m_onReadable;
};

} // namespace netbridge
