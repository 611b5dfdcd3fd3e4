// HCI captures of anchors as the REST routes and the status see them: each
// anchor's capture lives with its line's figures (see ble::hci::socket::Capture).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ble/hci/socket/bus.h"
#include "server/http/http.h"
#include "server/state/records.h"
#include "server/state/server.h"

namespace server {

// An anchor's capture, with the bus that holds it kept alive while used.
struct CaptureRef {
    std::string id;  // "line1-03"
    std::shared_ptr<ble::hci::socket::AnchorBus> bus;
    int number = 0;
    ble::hci::socket::Capture& capture() const { return bus->CaptureOf(number); }
};

// The anchor an identifier names (either form); takes the gateway lock for a moment.
// "line1-3 doesn't exist"-style texts as the other anchor routes give them.
base::Result<CaptureRef> captureOf(Server& s, const std::string& anchorID);

// The options of PUT .../Capture/on from its query: adv (a boolean word),
// size (bytes, kCaptureMinSize to kCaptureMaxSize).
base::Result<ble::hci::socket::CaptureOptions> captureOptions(std::string_view query);

// {"adv":..,"size":..,...} of a running capture; null when off.
Json captureJson(const ble::hci::socket::CaptureStatus& s);

// One text line per running capture, for the console; none: "no captures".
std::string captureList(Server& s);

// GET .../Capture/live: the capture so far, then each record as it is taken,
// as a pcap stream (what a packet tool reads from a pipe), until the capture
// stops or the client falls `backlogBytes` behind.
HttpTakeover liveCapture(const CaptureRef& ref, std::size_t backlogBytes);
inline constexpr const char* kBtsnoopContentType = "application/octet-stream";
inline constexpr const char* kPcapContentType = "application/vnd.tcpdump.pcap";

}  // namespace server
