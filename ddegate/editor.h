#pragma once

// What the project, channel, station and item dialogs do on OK, without the dialogs: the
// checks in their order (the first that fails gives its message and nothing changes), the
// records, the data-exchange names and the component kept in step, reconnects after edits.
// The dialogs hand over what their controls hold; the window shows the returned message.

#include "ddegate/gateengine.h"
#include "ddegate/texts.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace ddegate {

// "COM 1" .. "COM 16" for every port that opens now (each is opened and closed again).
QStringList availableComPorts();

struct ProjectInput {
    QString name, description;
};

struct ChannelInput {
    QString name, description;
    QString connection;   // the chosen entry's text, "COM 3"; empty: keep the stored one
    char type = 'C';      // the chosen entry's tag
    QString baudText = QStringLiteral("19200");
    char mode = 'A', dataBits = '7', parity = 'E', stopBits = '1';
};

struct StationInput {
    QString name, description;
    QString numberText;
};

struct ItemInput {
    QString name;
    char choice = 'D';    // 'D', 'H', 'b', 'd', 'h', 'R'
    char priority = '2';
    QString valueText;    // what was typed into the value box
    bool valueTyped = false;
};

// The dialog's fields for an existing record.
ItemInput itemInputOf(const ItemRecord &item);
// The address box: the address in decimal, at least 5 digits.
QString addressText(std::int32_t address);
// A typed value as written to the PLC: "H1F" is 31; for a real item the number's
// single-precision bit pattern; else the nearest integer, halves to even. nullopt when it
// does not fit 32 bits.
std::optional<std::int32_t> typedValue(const QString &text, char choice);

class ProjectEditor
{
public:
    explicit ProjectEditor(GateEngine &engine) : m_engine(engine) {}

    // Each works on the selection of the engine (the project, channel, station or item to
    // edit, or the parent to add to); with `add` a new record is made and selected.
    // Returns the message of the failed check, nullopt when done.
    std::optional<TextId> applyProject(const ProjectInput &in, bool add);
    std::optional<TextId> applyChannel(const ChannelInput &in, bool add);
    std::optional<TextId> applyStation(const StationInput &in, bool add);
    std::optional<TextId> applyItem(const ItemInput &in, bool add);

    // Reads the selected item from the PLC (GetItem with wait), stores and posts the value;
    // its text, nullopt when the read failed.
    std::optional<QString> readItem();

private:
    void republishStation(int p, int c, int s, const QString &oldTopic);
    GateEngine &m_engine;
};

} // namespace ddegate
