// Timings of a gateway's lines, and how their devices are made. Each
// gateway's state carries its own (Server::lineSettings).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/waiter.h"
#include "ble/option.h"

namespace ble::device {
class Device;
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
    // A node connection without a client's request for this long is closed,
    // so that forgotten ones do not hold the anchor's slots; zero: never.
    base::Duration linkIdle = std::chrono::minutes(5);

    // Anchors whose HCI capture starts with their line (comma-separated
    // identifiers; empty: none), with advertising reports or not, ring bytes.
    std::string captureAtStart;
    bool captureAdv = false;
    std::size_t captureSize = 1 << 20;
};

}  // namespace server
