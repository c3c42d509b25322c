#pragma once

// frmFileItems, the content list: one check box per item the package holds; the program row
// only shows that there is a program, the others choose what is downloaded.

#include "progload/session.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;

namespace progload {

class FileItemsDialog : public QDialog
{
    Q_OBJECT
  public:
    FileItemsDialog(LoaderSession &session, QWidget *parent = nullptr);

  private:
    QCheckBox *row(const char *name, const QString &text, bool held, bool DownloadItems::*item);

    LoaderSession &m_session;
    QCheckBox *chkProgram = nullptr;
    QCheckBox *chkComExt = nullptr;
    QLabel *lblApplication = nullptr;
    QLineEdit *txtStationNumExt = nullptr;
    QLabel *lblPlcVer = nullptr;
};

} // namespace progload
