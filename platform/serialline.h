#pragma once

// A serial line as the suite's programs use it: open by port number through the port map
// with a settings string ("19200,e,7,1"), write a frame, count and read what is waiting,
// and an event when at least N bytes are waiting (the receive threshold; 0 = no events).

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

class QSerialPort;

namespace platform {

struct LineSettings {
    int baudRate = 19200;
    char parity = 'n'; // n, e, o, m, s
    int dataBits = 8;
    int stopBits = 1;
};

// Parses "19200,e,7,1"; returns false for anything else.
bool parseLineSettings(const QString &text, LineSettings &out);

class SerialLine : public QObject
{
    Q_OBJECT
public:
    explicit SerialLine(QObject *parent = nullptr);
    ~SerialLine() override;

    // Opens port `comNumber` (1..16) of the port map. False when the number is out of range,
    // the settings string is malformed or the device does not open; errorString() says why.
    bool open(int comNumber, const QString &settings);
    // A 7-bit setting with parity on a device that keeps only 8-bit characters (such as a
    // pseudo-terminal) runs the device at 8 bits and makes the parity bit here, so the same
    // bits reach the wire either way.
    // Opens a device path directly (tools and tests).
    bool openDevice(const QString &devicePath, const QString &settings);
    void close();
    bool isOpen() const;
    int comNumber() const { return m_comNumber; }
    QString errorString() const { return m_error; }

    // Writes all of `bytes` and waits until they have left for the driver. False on failure.
    bool write(const QByteArray &bytes);
    qint64 bytesWaiting() const;
    // Up to `count` waiting bytes without taking them (bit 7 cleared where the parity is made
    // here, as readAll gives them).
    QByteArray peek(qint64 count) const;
    QByteArray readAll();
    void discardInput();

    // The receiveThresholdReached event fires when at least `count` bytes are waiting.
    void setReceiveThreshold(int count);
    // Called when the threshold is reached, instead of receiveThresholdReached: an owner that
    // takes every reply is called straight from the port's read, without a signal per reply.
    void setReceiveHandler(std::function<void()> handler) { m_receiveHandler = std::move(handler); }
    int receiveThreshold() const { return m_threshold; }

    // Waits until at least `count` bytes are waiting or `timeoutMs` has passed. With
    // `pumpEvents` the thread's events run meanwhile; without, only this port is read.
    // Returns whether the count was reached.
    bool waitForBytes(int count, int timeoutMs, bool pumpEvents);

signals:
    void receiveThresholdReached();
    // The device failed under an open port (unplugged, I/O error); the port stays open until
    // the owner closes it.
    void failed(const QString &why);

private:
    void onReadyRead();

    QSerialPort *m_port;
    int m_comNumber = 0;
    int m_threshold = 0;
    std::function<void()> m_receiveHandler;
    QString m_error;
    char m_softParity = 0; // 'e' or 'o' while the parity is made here rather than by the driver
};

} // namespace platform
