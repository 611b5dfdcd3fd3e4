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
#include "server/state/server.h"

namespace ble::device {
class Device;
}
namespace ble::hci::socket {
class AnchorBus;
}

namespace server {

using DeviceFactory =
    std::function<base::Result<std::shared_ptr<ble::device::Device>>(std::vector<ble::Option> opts)>;

// Timings of bring-up and of the scan and advertising tasks. The defaults are
// the production values; start-up may shorten them from the environment
// (TAVIK_ANCHOR_SETUP_TIMEOUT_MS, TAVIK_CONFIG_PAUSE_MS,
// TAVIK_HCI_REPLY_TIMEOUT_MS), tests directly.
struct LineSettings {
    // How long AnchorSetup waits for one anchor's device.
    base::Duration setupTimeout = std::chrono::seconds(90);
    // Pause after each set-up anchor in ConfigLines.
    base::Duration configPause = std::chrono::seconds(1);
    // How long an anchor's engine waits for each command reply (8 attempts).
    base::Duration replyTimeout = std::chrono::seconds(15);
    // Pause before a scan or advertising start is retried, so that an anchor
    // that refuses at once does not spin a core and flood standard output.
    base::Duration retryPause = std::chrono::milliseconds(100);
    // Creates an anchor's device; null: the real one over the anchor bus.
    DeviceFactory newDevice;

    // Reconnecting a lost line, and retrying an anchor's recovery: the first
    // wait, doubled after each failure up to the last (each less up to a
    // quarter, at random, so that lines lost together do not retry together).
    base::Duration retryMin = std::chrono::milliseconds(500);
    base::Duration retryMax = std::chrono::seconds(30);
    // How often a line's keeper looks at its anchors.
    base::Duration healthPeriod = std::chrono::seconds(1);
    // A scanning anchor without a report for this long, while another anchor
    // of its line had one, is recovered; zero: never.
    base::Duration silenceLimit = std::chrono::seconds(60);
    // Command attempts in a row without a reply after which an anchor is
    // recovered; zero: never.
    uint32_t timeoutLimit = 3;
    // How often an idle anchor is asked a harmless command, so that one that
    // stopped answering is found; zero: never.
    base::Duration probeInterval = std::chrono::seconds(30);

    // How long a node connection command dials before it gives up.
    base::Duration dialTimeout = std::chrono::seconds(10);
    // How long a request to a connected node waits for its answer.
    base::Duration attTimeout = std::chrono::seconds(30);
};

// The wait before retry `attempt` (0 for the first); `u` in [0, 1) picks the
// jitter.
base::Duration retryDelay(const LineSettings& ls, int attempt, double u);

// The process-wide settings; change them before bring-up starts.
LineSettings& lineSettings();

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
