// Captures that run from a line's first connection on, for faults during
// bring-up: the setting names anchors, comma-separated, in either identifier form.
#pragma once

#include <string_view>

#include "ble/hci/socket/bus.h"
#include "server/state/line_settings.h"

namespace server {

// Starts the captures `ls` names among the anchors of `line`, on its fresh bus.
void startCapturesAtStart(ble::hci::socket::AnchorBus& bus, std::string_view line, const LineSettings& ls);

}  // namespace server
