#pragma once

// Texts of the link's failures as the loader shows them: one per exchange result code and
// one per PLC error code, in English, Traditional and Simplified Chinese.

#include <string>
#include <string_view>

#include "protocol/language.h"
#include "protocol/linkframe.h"

namespace plc {

// Text of a PLC error code ("10".."36"); empty for "28" and every code without a text.
std::string plcErrorText(std::string_view code, Language language);

// Text of an exchange result; for PlcError it is the PLC error code's text.
std::string linkResultText(LinkResult result, std::string_view plcError, Language language);

// Title of the box that shows these texts ("Communication Error").
std::string communicationErrorTitle(Language language);

} // namespace plc
