// Line and anchor bring-up at start-up, in three steps per enabled line:
// SetupLines connects each line's bridge, InitLines creates a device per
// anchor and sets its HCI parameters, ConfigLines switches scanning and
// advertising on as each line asks. Lines go through each step side by side,
// and the anchors of a line are set up side by side, so a silent or dead
// bridge delays only its own line. BringUpLines runs the three steps for
// each line on its own, so a slow line holds back no other line's scanning.
// All of it runs before the REST API and the console exist.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/waiter.h"
#include "ble/option.h"
#include "server/state/line_settings.h"
#include "server/state/server.h"

namespace ble::device {
class Device;
}
namespace ble::hci::socket {
class AnchorBus;
}

namespace server {

// The wait before retry `attempt` (0 for the first); `u` in [0, 1) picks the
// jitter.
base::Duration retryDelay(const LineSettings& ls, int attempt, double u);

// Connects every enabled line's bridge; failures are printed, never returned.
base::Error SetupLines(const std::shared_ptr<Server>& s);
// Sets up every anchor of every connected line. Each anchor's output is
// written in one piece, in anchor order within its line.
base::Error InitLines(const std::shared_ptr<Server>& s);
// Creates anchor `n` of `line` (once) and makes its device the default.
// Errors: "can't initialize new device: ...", "can't update hci parameters:
// ...", "timeout", or the slot errors of Server::slot.
base::Error AnchorSetup(const std::shared_ptr<Server>& s, const std::string& line, int n);
// Starts scanning and advertising as each line is configured.
base::Error ConfigLines(const std::shared_ptr<Server>& s);
// The three steps, each line through all of them on its own keeper; returns
// when every line is through them once (up, or failed). The keepers then go
// on: they reconnect lost lines and recover wedged anchors.
base::Error BringUpLines(const std::shared_ptr<Server>& s);
// The same without waiting: the line table is complete and the keepers have
// started when it returns; the function returned waits until every line is
// through the steps once and prints the headers no line reached.
std::function<void()> StartLines(const std::shared_ptr<Server>& s);
// Ends the keepers (tests; the gateway keeps its lines until it exits).
void StopLines(const std::shared_ptr<Server>& s);
// Switches scanning and advertising off on every anchor that has either on,
// all side by side; returns by `deadline`. The gateway's stop work.
void radiosOff(Server& s, base::TimePoint deadline);

// One line's steps, for its keeper.
struct LineRef {
    std::string name;
    std::shared_ptr<Line> line;
};
std::shared_ptr<ble::hci::socket::AnchorBus> busOf(Server& s, const std::string& line);
// Connects the line's bus, printing as SetupLines does.
void connectLine(Server& s, const LineRef& l);
// Sets up its anchors side by side, printing as InitLines does.
void initLine(const std::shared_ptr<Server>& s, const LineRef& l);
// Starts scanning and advertising on its set-up anchors, one pause apart:
// as the line is configured, or with `restore` as each anchor last was.
void configLine(const std::shared_ptr<Server>& s, const LineRef& l, bool restore = false);
// AnchorSetup, with its output added to `out` instead of printed.
base::Error anchorSetup(const std::shared_ptr<Server>& s, const std::string& line, int n, std::string& out);
// Stops an anchor's tasks (quietly) and its device, and empties its slot.
void takeDownAnchor(Server& s, const std::string& line, int n);
// Switches scanning and advertising on as the anchor last was.
void restoreAnchor(const std::shared_ptr<Server>& s, const std::string& line, int n);

// Sends the gateway's advertising and scan parameters to the controller and
// stores its connection template in the engine.
base::Error updateTavikParam(ble::device::Device& d);

}  // namespace server
