#pragma once

// The public (WAN) address shown in server mode: one fetch of a what-is-my-IP page, named by
// the setting "WanIpUrl", a moment after each server start.

#include <QObject>
#include <QString>
#include <QTimer>

class QNetworkAccessManager;
class QNetworkReply;

namespace netbridge {

// The public address on a what-is-my-IP page: the text after its one ":", cut before the
// first "<" and trimmed. Empty when the page holds no ":" or more than one.
QString parseWanPage(const QString &page);

class WanLookup : public QObject
{
    Q_OBJECT
  public:
    static constexpr int kDelayMs = 100; // after a server start
    static constexpr int kTransferTimeoutMs = 10000;

    explicit WanLookup(QObject *parent = nullptr);

    // The page to ask; empty asks nothing.
    void setUrl(const QString &url) { m_url = url; }
    void setDelay(int ms) { m_timer.setInterval(ms); }
    // A server mode has started: after the delay the shown address is cleared and the page
    // asked; an address other than `localIp` is reported.
    void schedule(const QString &localIp);
    // Client mode or closing: a lookup not yet started is not started.
    void cancel() { m_timer.stop(); }

  signals:
    // The public address; empty clears it.
    void addressChanged(const QString &address);
    // "Show WAN IP ..." when the fetch fails, the virtual-server hint the first time an
    // address is found in a run.
    void logLine(const QString &line);
    // A lookup has ended, found or not.
    void finished();

  private:
    void start();
    void onReply(QNetworkReply *reply);

    QString m_url;
    QString m_localIp;
    QTimer m_timer;
    QNetworkAccessManager *m_nam = nullptr;
    bool m_virtualServerShown = false;
};

} // namespace netbridge
