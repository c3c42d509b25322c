#pragma once

// frmConfig, the COM port dialog: port list (scanned when it gets the focus, with the station
// answering on each port), baud rate and station number; OK saves them.

#include "progload/session.h"

#include <QDialog>
#include <QHash>

class QComboBox;
class QLineEdit;
class QPushButton;

namespace progload {

class ConfigDialog : public QDialog
{
    Q_OBJECT
  public:
    ConfigDialog(LoaderSession &session, QWidget *parent = nullptr);

    // Tries ports 1..16 and lists those that open (status "Scanning COM Port..").
    void scan();
    // OK: saves and closes, or keeps the dialog open with the focus on what is wrong.
    void ok();

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    void portChosen();

    LoaderSession &m_session;
    QHash<int, int> m_stations; // port -> station that answered
    bool m_scanned = false;

    QComboBox *cbComPort = nullptr;
    QComboBox *cbBaudRate = nullptr;
    QLineEdit *txtStationNum = nullptr;
    QPushButton *cmdOK = nullptr;
};

} // namespace progload
