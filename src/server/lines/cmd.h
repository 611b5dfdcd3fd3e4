// Commands that switch one anchor's scanning and advertising on and off.
//
// Switching on starts the radio on the anchor's own device (fixed at the
// switch-on, whatever the default device is later) and stores its cancel
// function in the anchor's slot; switching off cancels it without waiting.
// A start that fails is printed and retried until it is switched off. The
// starts and the switch-off run on short-lived threads of their own; no
// thread waits while a radio is on.
//
// The caller holds the gateway lock (REST handlers, console) or is line
// bring-up on the start-up thread, which takes it around each call.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "server/state/server.h"

namespace server {

// Errors: "%s doesn't exist" (no run-time entry), "%s has no node: %d"
// (outside 1 to 20), "default device is not set" (anchor not set up).
base::Error CmdScan(const std::shared_ptr<Server>& s, bool on, const std::string& line, int n);
base::Error CmdAdv(const std::shared_ptr<Server>& s, bool on, const std::string& line, int n);

// Starts and switch-offs still being sent.
std::size_t RadioThreads(const Server& s);

}  // namespace server
