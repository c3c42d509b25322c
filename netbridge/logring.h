#pragma once

// The window's log: 21 slots, lines written into 0..19 in ring order with the slot after the
// newest always emptied, shown in slot order. Kept beside the engine so the window only
// displays it.

#include <QString>
#include <array>

namespace netbridge {

class LogRing
{
  public:
    static constexpr int kSlots = 21;
    static constexpr int kLineSlots = 20;

    void append(const QString &line);
    void clear();
    // Slots 0..20 in slot order, each followed by CR LF.
    QString text() const;

  private:
    std::array<QString, kSlots> m_slots;
    int m_position = 0;
};

} // namespace netbridge
