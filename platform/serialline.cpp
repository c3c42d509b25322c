#include "platform/serialline.h"

#include "platform/portmap.h"
#include "platform/waits.h"
#include "protocol/linkframe.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QStringList>

#include <array>
#include <cerrno>
#include <termios.h>
#include <unistd.h>

namespace platform {

bool parseLineSettings(const QString &text, LineSettings &out)
{
    const QStringList parts = text.split(',');
    if (parts.size() != 4)
        return false;
    bool ok = false;
    LineSettings s;
    s.baudRate = parts[0].trimmed().toInt(&ok);
    if (!ok || s.baudRate <= 0)
        return false;
    const QString parity = parts[1].trimmed().toLower();
    if (parity.size() != 1 || !QStringLiteral("neoms").contains(parity))
        return false;
    s.parity = parity[0].toLatin1();
    s.dataBits = parts[2].trimmed().toInt(&ok);
    if (!ok || s.dataBits < 5 || s.dataBits > 8)
        return false;
    s.stopBits = parts[3].trimmed().toInt(&ok);
    if (!ok || (s.stopBits != 1 && s.stopBits != 2))
        return false;
    out = s;
    return true;
}

SerialLine::SerialLine(QObject *parent)
    : QObject(parent), m_port(new QSerialPort(this))
{
    connect(m_port, &QSerialPort::readyRead, this, &SerialLine::onReadyRead);
    connect(m_port, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError e) {
        if (e == QSerialPort::ResourceError && m_port->isOpen()) {
            m_error = m_port->errorString();
            emit failed(m_error);
        }
    });
}

SerialLine::~SerialLine() = default;

bool SerialLine::open(int comNumber, const QString &settings)
{
    if (!isComPortNumber(comNumber)) {
        m_error = QStringLiteral("COM %1 is not a port of 1 to 16").arg(comNumber);
        return false;
    }
    if (!openDevice(serialDevice(comNumber), settings))
        return false;
    m_comNumber = comNumber;
    return true;
}

bool SerialLine::openDevice(const QString &devicePath, const QString &settings)
{
    close();
    LineSettings s;
    if (!parseLineSettings(settings, s)) {
        m_error = QStringLiteral("Bad line settings \"%1\"").arg(settings);
        return false;
    }
    m_port->setPortName(devicePath);
    if (!m_port->open(QIODevice::ReadWrite)) {
        m_error = devicePath + ": " + m_port->errorString();
        return false;
    }
    static constexpr struct {
        char code;
        QSerialPort::Parity parity;
    } kParities[] = {{'n', QSerialPort::NoParity},
                     {'e', QSerialPort::EvenParity},
                     {'o', QSerialPort::OddParity},
                     {'m', QSerialPort::MarkParity},
                     {'s', QSerialPort::SpaceParity}};
    QSerialPort::Parity parity = QSerialPort::NoParity;
    for (const auto &p : kParities)
        if (p.code == s.parity)
            parity = p.parity;
    const bool configured = m_port->setBaudRate(s.baudRate)
                            && m_port->setDataBits(static_cast<QSerialPort::DataBits>(s.dataBits))
                            && m_port->setParity(parity)
                            && m_port->setStopBits(s.stopBits == 2 ? QSerialPort::TwoStop
                                                                   : QSerialPort::OneStop)
                            && m_port->setFlowControl(QSerialPort::NoFlowControl);
    m_softParity = 0;
    if (!configured && s.dataBits == 7 && (s.parity == 'e' || s.parity == 'o')) {
        // Some devices (pseudo-terminals, some USB adapters) keep only 8-bit characters;
        // the same bits then go on the wire with the parity made here.
        const bool eightBit = m_port->setDataBits(QSerialPort::Data8)
                              && m_port->setParity(QSerialPort::NoParity)
                              && m_port->setStopBits(s.stopBits == 2 ? QSerialPort::TwoStop
                                                                     : QSerialPort::OneStop)
                              && m_port->setBaudRate(s.baudRate)
                              && m_port->setFlowControl(QSerialPort::NoFlowControl);
        if (eightBit) {
            m_softParity = s.parity;
            m_port->clearError();
        }
    }
    if (!configured && !m_softParity) {
        m_error = devicePath + ": " + m_port->errorString();
        m_port->close();
        return false;
    }
    m_error.clear();
    m_threshold = 0;
    return true;
}

void SerialLine::close()
{
    if (m_port->isOpen())
        m_port->close();
    m_comNumber = 0;
    m_threshold = 0;
}

bool SerialLine::isOpen() const
{
    return m_port->isOpen();
}

bool SerialLine::write(const QByteArray &bytes)
{
    if (!m_port->isOpen()) {
        m_error = QStringLiteral("The port is not open");
        return false;
    }
    // A frame is short and the driver takes it at once: straight to the device it costs one
    // call, where the port object's own write switches its write notifier on and off (each a
    // wake-up of the event loop) and waits for the device first. What the device does not
    // take now, or an error, goes the port object's way, which waits or reports it. A short
    // frame gets its parity bits on the stack.
    std::array<char, 512> onStack;
    QByteArray framed;
    const char *data = bytes.constData();
    if (m_softParity) {
        char *out = onStack.data();
        if (bytes.size() > static_cast<qsizetype>(onStack.size())) {
            framed.resize(bytes.size());
            out = framed.data();
        }
        for (qsizetype i = 0; i < bytes.size(); ++i)
            out[i] = plc::withParityBit(bytes[i], m_softParity);
        data = out;
    }
    qsizetype done = 0;
    if (m_port->bytesToWrite() == 0) {
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_port->handle(), data + done,
                                      static_cast<size_t>(bytes.size() - done));
            if (n > 0)
                done += n;
            else if (!(n < 0 && errno == EINTR))
                break;
        }
        if (done == bytes.size())
            return true;
    }
    framed = QByteArray(data + done, bytes.size() - done);
    if (m_port->write(framed) != framed.size()) {
        m_error = m_port->errorString();
        return false;
    }
    // Frames are short; waiting here keeps a write complete even when no events run.
    while (m_port->bytesToWrite() > 0) {
        if (!m_port->waitForBytesWritten(1000)) {
            m_error = m_port->errorString();
            return false;
        }
    }
    return true;
}

qint64 SerialLine::bytesWaiting() const
{
    return m_port->isOpen() ? m_port->bytesAvailable() : 0;
}

QByteArray SerialLine::peek(qint64 count) const
{
    if (!m_port->isOpen())
        return {};
    QByteArray bytes = m_port->peek(count);
    if (m_softParity)
        for (char &c : bytes)
            c = plc::withoutParityBit(c);
    return bytes;
}

QByteArray SerialLine::readAll()
{
    if (!m_port->isOpen())
        return {};
    // Exactly what the port holds: readAll would make room for 16 KiB for every reply.
    QByteArray bytes = m_port->read(m_port->bytesAvailable());
    if (m_softParity)
        for (char &c : bytes)
            c = plc::withoutParityBit(c);
    return bytes;
}

void SerialLine::discardInput()
{
    if (!m_port->isOpen())
        return;
    // Between replies the port holds nothing of its own (each reply is read whole): then the
    // device's flush is all there is to do, without the port object's bookkeeping around it.
    if (m_port->bytesAvailable() == 0 && ::tcflush(m_port->handle(), TCIFLUSH) == 0)
        return;
    m_port->clear(QSerialPort::Input);
    if (m_port->bytesAvailable() > 0)
        m_port->read(m_port->bytesAvailable());
}

void SerialLine::setReceiveThreshold(int count)
{
    m_threshold = count > 0 ? count : 0;
}

void SerialLine::onReadyRead()
{
    if (m_threshold <= 0 || m_port->bytesAvailable() < m_threshold)
        return;
    if (m_receiveHandler)
        m_receiveHandler();
    else
        emit receiveThresholdReached();
}

bool SerialLine::waitForBytes(int count, int timeoutMs, bool pumpEvents)
{
    if (!m_port->isOpen())
        return false;
    if (pumpEvents)
        return waitUntil([&] { return !m_port->isOpen() || m_port->bytesAvailable() >= count; },
                         timeoutMs, true)
               && m_port->isOpen();
    QElapsedTimer clock;
    clock.start();
    while (m_port->bytesAvailable() < count) {
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0)
            return false;
        m_port->waitForReadyRead(static_cast<int>(left));
    }
    return true;
}

} // namespace platform
