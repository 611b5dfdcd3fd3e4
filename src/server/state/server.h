// The gateway's state: its tables, the per-line run-time entries with their
// anchor slots, the two locks, and the anchor identifier texts.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/tasks.h"
#include "base/timedmutex.h"
#include "ble/addr.h"
#include "ble/uuid.h"
#include "server/state/line_settings.h"
#include "server/state/nodeanchors.h"
#include "server/state/records.h"
#include "server/state/scanfeed.h"
#include "server/state/slots.h"
#include "server/state/unitstates.h"

namespace ble {
class Device;
class Client;
struct Profile;
}  // namespace ble
namespace ble::hci::socket {
class AnchorBus;
}  // namespace ble::hci::socket

namespace server {

// A line has at most this many anchors, numbered 1 to kMaxAnchors.
inline constexpr int kMaxAnchors = 20;

// Run-time slot of one anchor of a line.
struct anchor {
    base::CancelFunc scanCancel;  // set while the anchor's scan task runs
    base::CancelFunc advCancel;   // set while the anchor's advertising task runs
    std::shared_ptr<ble::Device> device;
    std::shared_ptr<ble::Client> client;  // GATT client of the current node connection
    std::map<std::string, std::shared_ptr<ble::Client>> clients;  // peer address text -> client
    ble::UUID uuid;     // no operation sets it
    ble::AddrPtr addr;  // peer last dialled from this anchor
    std::shared_ptr<ble::Profile> profile;

    // What the anchor is to do whenever it is (set up) again: as configured,
    // then as the scan and advertising commands last switched it.
    bool scanWanted = false;
    bool advWanted = false;
    // Bumped whenever the slot's device is taken down: a set-up task started
    // before that stops its device instead of storing it.
    uint64_t generation = 0;
    // Set by the slot's last set-up task when it ends; null when none ran.
    std::shared_ptr<base::Event> setupEnded;
    // The anchor's command lock: held by a node command across its dial or
    // ATT exchange, in place of the gateway lock. Taken before the gateway
    // lock, never while holding it.
    std::shared_ptr<base::TimedMutex> cmdMu = std::make_shared<base::TimedMutex>();
};

class LineKeeper;

// Run-time entry of a line that was enabled at start-up.
struct lineEntry {
    std::shared_ptr<ble::hci::socket::AnchorBus> bus;
    std::array<anchor, kMaxAnchors> anchors;  // slot k belongs to anchor k + 1
    // Keeps the line up (reconnects, recovers anchors); null until bring-up.
    std::shared_ptr<LineKeeper> keeper;
};

// Line name and anchor number named by an anchor identifier.
struct AnchorRef {
    std::string line;
    int number = 0;
    bool operator==(const AnchorRef&) const = default;
};

// "line1-03": scan records, advertised names, console messages.
std::string anchorLongID(std::string_view line, int number);
// "line1-3": a node's LastAnchor and AnchorData.AnchorID.
std::string anchorShortID(std::string_view line, int number);
// Either form: the line name is the lower-cased text before the first
// hyphen; the number is the decimal text after it, up to a second hyphen,
// or 0 when it is missing or does not parse.
AnchorRef splitAnchorID(std::string_view id);

class Server {
public:
    std::map<std::string, std::shared_ptr<Router>> Routers;
    std::map<std::string, std::shared_ptr<Line>> Lines;
    std::map<std::string, std::shared_ptr<server::Anchor>> Anchors;  // never filled
    std::map<std::string, std::shared_ptr<Node>> Nodes;             // MAC text -> node
    std::shared_ptr<server::Mqtt> Mqtt;
    // Told of every replacement of Mqtt, under Lock; must not wait.
    std::function<void(const server::Mqtt&)> MqttChanged;
    // The settings a restart would start with (the configuration file's as
    // read or last written from the console), under Lock.
    server::Mqtt MqttInFile;
    // Gateway lock: taken before advMutex, never the other way round.
    std::mutex Lock;
    // Scan lock: guards Nodes and the scan handler's current time.
    std::mutex advMutex;
    // The anchors of each node heard and the bound of Nodes; under advMutex.
    NodeAnchors nodeAnchors;
    // Nodes kept and forgotten for the bound, for /metrics without the scan lock.
    std::atomic<std::size_t> nodesKept{0};
    std::atomic<uint64_t> nodesForgotten{0};

    // Line name -> run-time entry; filled by line bring-up before REST serves.
    std::map<std::string, lineEntry> lineEntries;

    // The end-of-connection tasks of node connections.
    base::TaskGroup connTasks;
    // The anchors' connection slots and the nodes' failed dials.
    SlotBook slots;

    // Bring-up and node command timings; set before bring-up starts.
    LineSettings lineSettings;

    // Scan records for subscribers (MQTT, GET /scan), filled by the scan handler.
    ScanFeed scanFeed;

    // Lines' and anchors' states as their keepers set them, for MQTT's status topics.
    UnitStates unitStates;

    // The radios' short-lived threads (scan and advertising starts and
    // switch-offs), joined when the server goes: one still sending then must
    // not run on, and let go of its engine, while the process is torn down.
    // A retry pause ends when the group stops.
    std::shared_ptr<base::TaskGroup> radioTasks = std::make_shared<base::TaskGroup>();

    Server() = default;
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Line name and number of an anchor identifier, checked against Lines:
    // "%s doesn't exist" or "%s has no node: %d". Caller holds Lock.
    base::Result<AnchorRef> getAnchor(std::string_view anchorID) const;

    // The slot of anchor `number` of `line`: "%s doesn't exist" when the line
    // has no run-time entry, "%s has no node: %d" outside 1 to 20.
    base::Result<anchor*> slot(const std::string& line, int number);
};

// Default MQTT broker settings.
inline constexpr const char* kMqttDefaultHost = "localhost";
inline constexpr int kMqttDefaultPort = 1883;
inline constexpr const char* kMqttDefaultTopic = "BLE";

// A server with empty tables and the default MQTT settings.
std::shared_ptr<Server> NewServer();

// Takes the gateway lock of `s` into `lk` unless `deadline` comes first: stop
// work must not wait on a holder that does not let go.
bool lockBefore(Server& s, std::unique_lock<std::mutex>& lk, base::TimePoint deadline);

}  // namespace server
