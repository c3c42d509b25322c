#pragma once

// The "Test" button: does the PLC on the chosen COM port answer, and when it does not, which
// station is there. It borrows the engine's serial line and blocks without letting events
// run (up to twice the COM test's time), as the port test always has. Also the list of the
// COM ports that open, for the port choice.

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace netbridge {

class GatewayEngine;

class ComTest : public QObject
{
    Q_OBJECT
  public:
    explicit ComTest(GatewayEngine &engine, QObject *parent = nullptr);

    // TestComPort with the station box's number (comTestStation), and ProbeStation when the
    // PLC did not answer it; logs "COM Port testing is OK!" or "... is Fail!".
    bool run(int station);
    // True when the PLC answered command "03" with exactly 14 bytes in time.
    bool TestComPort(int station);
    // Asks station 00 for its station number; a 12-byte answer is reported (stationFound) for
    // the station box. Returns the number found, -1 when none.
    int ProbeStation();

  signals:
    void stationFound(int station);

  private:
    // Writes `command` to `station` and returns what came back in time, bit 7 cleared (empty
    // when nothing); nullopt when the port would not open or take the frame, which a warning
    // box has said.
    std::optional<QString> exchange(int station, const char *command, int replyLength);
    void warn(const QString &why) const;

    GatewayEngine &m_engine;
};

// The numbers of the COM ports 1..16 whose devices open now, each closed again at once. Lets
// no events run; each try lasts as long as its open.
QList<int> availableComPorts();

} // namespace netbridge
