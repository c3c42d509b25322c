#pragma once

// The message sink of window programs: a modal QMessageBox over the active window.

#include "platform/messages.h"

namespace platform {

class BoxMessageSink : public MessageSink
{
public:
    MessageAnswer show(const Message &message) override;
};

} // namespace platform
