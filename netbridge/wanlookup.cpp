/*
 * Fetches a what-is-my-IP page after a short delay and extracts the public address. schedule()
 * records the local address and starts the single-shot timer; start() clears the shown address and
 * sends the GET. onReply() parses the body, reports an address that differs from the local one,
 * and ends each lookup with finished().
 */
#include "wanlookup.h"

#include "texts.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace netbridge {

QString parseWanPage(const QString &page)
{
    if (page.count(':') != 1)
        return {};
    const QString after = page.section(':', 1);
    const qsizetype markup = after.indexOf('<');
    return (markup < 0 ? after : after.left(markup)).trimmed();
}

WanLookup::WanLookup(QObject *parent) : QObject(parent)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(kDelayMs);
    connect(&m_timer, &QTimer::timeout, this, &WanLookup::start);
}

void WanLookup::schedule(const QString &localIp)
{
    m_localIp = localIp;
    // Without a URL the timer is never started, so no request goes out.
    if (m_url.isEmpty())
        return;
    m_timer.start();
}

void WanLookup::start()
{
    emit addressChanged({});
    // The manager is created on the first lookup and reused after that.
    if (!m_nam)
        m_nam = new QNetworkAccessManager(this);
    QNetworkRequest request{QUrl(m_url)};
    request.setTransferTimeout(kTransferTimeoutMs);
    QNetworkReply *reply = m_nam->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onReply(reply); });
}

void WanLookup::onReply(QNetworkReply *reply)
{
    // deleteLater, because this runs inside the reply's own finished signal.
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        emit logLine("Show WAN IP " + reply->errorString());
    } else {
        const QString address = parseWanPage(QString::fromUtf8(reply->readAll()));
        if (!address.isEmpty() && address != m_localIp) {
            emit addressChanged(address);
            // The hint is logged at most once per WanLookup, however many lookups find an address.
            if (!m_virtualServerShown) {
                m_virtualServerShown = true;
                emit logLine(text(kTextVirtualServer));
            }
        }
    }
    emit finished();
}

} // namespace netbridge
