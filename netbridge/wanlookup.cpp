// The public (WAN) address shown in server mode: one fetch of a what-is-my-IP page, named by
// the setting "WanIpUrl", after each server start.

#include "gatewayengine.h"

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

void GatewayEngine::startWanLookup()
{
    emit wanAddressChanged({});
    if (!m_server || m_wanUrl.isEmpty())
        return;
    if (!m_nam)
        m_nam = new QNetworkAccessManager(this);
    QNetworkRequest request{QUrl(m_wanUrl)};
    request.setTransferTimeout(10000);
    QNetworkReply *reply = m_nam->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onWanReply(reply); });
}

void GatewayEngine::onWanReply(QNetworkReply *reply)
{
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        show2("Show WAN IP " + reply->errorString());
    } else {
        const QString address = parseWanPage(QString::fromUtf8(reply->readAll()));
        if (!address.isEmpty() && address != localIp()) {
            emit wanAddressChanged(address);
            if (!m_virtualServerShown) {
                m_virtualServerShown = true;
                show2(text(kTextVirtualServer));
            }
        }
    }
    emit wanLookupFinished();
}

} // namespace netbridge
