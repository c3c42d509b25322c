/*
 * Implements ModuleRefresher. refresh() fills the shared module list, either by reading one serial
 * module or by probing the network. Two things guard it: m_busy, and the client's transaction
 * flag. The auto-refresh uses a single-shot timer. Its callback waits while either guard is set,
 * then refreshes without clearing the list. It then asks m_auto for the next delay, and a negative
 * delay ends the run.
 */
#include "modcfg/refresher.h"

#include "modcfg/texts.h"

#include "platform/messages.h"

namespace modcfg {

ModuleRefresher::ModuleRefresher(const TextCodec &codec, QObject *parent)
    : QObject(parent), m_client(codec)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ModuleRefresher::onAutoTimer);
}

Target ModuleRefresher::targetOf(int slot) const
{
    if (m_type == ConnectType::Serial)
        return Target{m_com, 0};
    // Over the network the slot's stored address is the target; a slot outside the list yields
    // address 0.
    return Target{0, m_list.validSlot(slot) ? m_list.entry(slot).ip : 0};
}

bool ModuleRefresher::refresh(bool clear)
{
    // refresh lets events run, so a timer or button could call it again mid-run; the second call
    // must not touch the list or the client.
    if (m_busy || m_client.inTransaction())
        return false;
    m_busy = true;
    // Any refresh ends file mode, so the mode dialog asks the module again.
    m_fileMode = false;
    if (clear)
        m_list.clear();
    ++m_refreshes;
    if (m_type == ConnectType::Serial) {
        readSerialModule(m_com, m_list, m_client);
    } else {
        const quint32 target =
            m_type == ConnectType::Internet ? IpToLong(m_remote) : intranetTarget();
        QString message;
        ProbeStats stats;
        // A probe that is not Done reports its own message; a finished probe can still warn
        // through shortAnswerMessage about short answers.
        if (probeNetwork(target, m_list, m_client.codec(), &message, &stats, m_probe) !=
            Outcome::Done)
            platform::showMessage(message, kCaption, platform::MessageIcon::Exclamation);
        else if (const QString wrong = shortAnswerMessage(stats, false); !wrong.isEmpty())
            platform::showMessage(wrong, kCaption, platform::MessageIcon::Exclamation);
    }
    m_busy = false;
    emit listChanged();
    return true;
}

void ModuleRefresher::startAutoRefresh(int slot)
{
    // The written module stays in the list but shows as not found until a later refresh finds it
    // again.
    if (m_list.validSlot(slot))
        m_list.entry(slot).found = false;
    emit listChanged();
    emit busyPointer(true);
    m_timer.start(m_auto.start());
}

void ModuleRefresher::onAutoTimer()
{
    m_timer.stop();
    // An editor's transaction is waiting for its module: its socket would see the probe's
    // answers, and the list would change under it. The refresh follows once it is over.
    if (m_client.inTransaction() || m_busy) {
        m_timer.start(kTransactionPollMs);
        return;
    }
    refresh(false);
    bool incomplete = false;
    // Called only for the incomplete flag; the returned rows are discarded.
    m_list.gridRows(ColName, true, &incomplete);
    const int next = m_auto.afterRefresh(incomplete);
    if (next >= 0)
        m_timer.start(next);
    else
        emit busyPointer(false);
}

} // namespace modcfg
