#pragma once

// The project, channel, station and item dialogs. Each shows the selected record (edit) or
// starts empty (add); OK hands the controls' contents to the ProjectEditor, shows the message
// of a failed check with the warning icon and stays open, or closes when done. Controls keep
// the form's names (textName, cbConnect, Combo1 ...).

#include "ddegate/editor.h"

#include <QDialog>

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace ddegate {

class EditDialog : public QDialog
{
    Q_OBJECT
public:
    EditDialog(ProjectEditor &editor, bool add, TextId title, QWidget *parent);
    bool addMode() const { return m_add; }
    // Runs the checks and the edit; true when the dialog closed.
    bool submit();

protected:
    virtual std::optional<TextId> apply() = 0;
    // The OK and Cancel row under `content`.
    void finish(QLayout *content);
    QLineEdit *lineEdit(const char *name);
    ProjectEditor &m_editor;
    bool m_add;
};

class ProjectDialog : public EditDialog
{
    Q_OBJECT
public:
    ProjectDialog(ProjectEditor &editor, GateEngine &engine, bool add, QWidget *parent = nullptr);

protected:
    std::optional<TextId> apply() override;

private:
    QLineEdit *textName, *textDesc;
};

class ChannelDialog : public EditDialog
{
    Q_OBJECT
public:
    // `ports`: the COM entries to offer (availableComPorts() when empty).
    ChannelDialog(ProjectEditor &editor, GateEngine &engine, bool add, QWidget *parent = nullptr,
                  QStringList ports = {});

protected:
    std::optional<TextId> apply() override;

private:
    void modeChosen();
    QLineEdit *textName, *textContent, *textDesc;
    QComboBox *cbConnect, *cbBaudRate;
    QRadioButton *obAscii, *obRtu, *obDataBit7, *obDataBit8, *obParityNone, *obParityOdd,
        *obParityEven, *obStopBit1, *obStopBit2;
    QGroupBox *frameDataBits;
};

class StationDialog : public EditDialog
{
    Q_OBJECT
public:
    StationDialog(ProjectEditor &editor, GateEngine &engine, bool add, QWidget *parent = nullptr);

protected:
    std::optional<TextId> apply() override;

private:
    QLineEdit *textName, *textStationNumber, *textDesc;
};

class ItemDialog : public EditDialog
{
    Q_OBJECT
public:
    ItemDialog(ProjectEditor &editor, GateEngine &engine, bool add, QWidget *parent = nullptr);

protected:
    std::optional<TextId> apply() override;

private:
    void nameEdited(const QString &text);
    void fillFormats(QChar letter);
    void readClicked();
    GateEngine &m_engine;
    QLineEdit *textName, *textAddr, *textValue;
    QLabel *lblValue;
    QComboBox *Combo1, *Combo2;
    QPushButton *cmdRead;
    QChar m_letter;
    bool m_valueTyped = false;
};

} // namespace ddegate
