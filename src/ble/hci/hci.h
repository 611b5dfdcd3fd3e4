// HCI engine of one anchor: brings the controller up, sends commands one at
// a time with credits, a reply timeout and retries, and handles every packet
// of the anchor as its line's reader hands it in.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/ratelimit.h"
#include "base/thread.h"
#include "base/worker.h"
#include "ble/addr.h"
#include "ble/advertisement.h"
#include "ble/client.h"
#include "ble/option.h"
#include "ble/hci/adv.h"
#include "ble/hci/buffer.h"
#include "ble/hci/command.h"
#include "ble/hci/conn.h"
#include "ble/gatt/client.h"
#include "ble/hci/heard.h"
#include "ble/hci/cmd/cmd.h"
#include "ble/hci/evt/evt.h"
#include "ble/hci/socket/socket.h"
#include "ble/hci/socket/bus.h"

namespace spdlog {
class logger;
}

namespace ble::hci {

// Retry messages of Send.
extern std::atomic<bool> Verbose;

// Where an anchor's reader end is reported besides standard output (the
// gateway's health events); set once before any line starts, may stay unset.
extern void (*HealthReport)(const std::string& text);

// The "hci" logger.
std::shared_ptr<spdlog::logger> logger();

// "invalid address"
const base::Error& ErrInvalidAddr();
// "not supported"
const base::Error& ErrNotSupported();
// "hci: no response"
const base::Error& ErrNoResponse();

// Construction-time settings that tests change; the defaults are the
// production values.
struct Settings {
    base::Duration replyTimeout = std::chrono::seconds(15);
    // What a dial that gave up may spend on cancelling the creation and on
    // taking a connection that was made meanwhile.
    base::Duration cancelTimeout = std::chrono::seconds(1);
    // Budget for the reader's diagnostics about bad packets; null: the
    // line's (or, without a line, one of the engine's own).
    std::shared_ptr<base::RateLimit> diag;
    // The GATT clients that dials return.
    gatt::Settings gatt;
};

// Errors of packets the reader drops for their form (empty, unknown
// indicator, truncated, length byte and size at odds, too short for the
// event's fields) carry this code.
inline constexpr std::string_view kMalformedDomain = "hci.malformed";
base::Error Malformed(std::string text);
bool IsMalformed(const base::Error& e);

// Command records sent from stored parameters.
struct Params {
    cmd::LESetAdvertiseEnable advEnable{};
    cmd::LESetScanEnable scanEnable{};
    cmd::LECreateConnectionCancel connCancel{};
    cmd::LESetAdvertisingData advData{};
    cmd::LESetScanResponseData scanResp{};
    cmd::LESetAdvertisingParameters advParams{
        .AdvertisingIntervalMin = 0x0640,
        .AdvertisingIntervalMax = 0x0640,
        .AdvertisingChannelMap = 7,
    };
    cmd::LESetScanParameters scanParams{.LEScanType = 1, .LEScanInterval = 0x0004, .LEScanWindow = 0x0004};
    cmd::LECreateConnection connParams{
        .LEScanInterval = 0x0004,
        .LEScanWindow = 0x0004,
        .ConnIntervalMin = 0x0006,
        .ConnIntervalMax = 0x0006,
        .SupervisionTimeout = 0x0100,
    };
};

inline constexpr int kAttempts = 8;
inline constexpr std::size_t kCmdBufSize = 64;
inline constexpr std::size_t kMaxCredits = 16;
inline constexpr std::size_t kHistory = 128;
// Jobs the engine's worker holds; of them, answers to peers' frames.
inline constexpr std::size_t kWorkQueueCap = 256;
inline constexpr std::size_t kFloodJobs = 128;
// How long a question to the line's reader waits for its answer (the reader
// never waits on a peer, but may on a stalled error stream for a moment).
inline constexpr base::Duration kReaderAnswer = std::chrono::seconds(1);

class HCI final : public ble::DeviceOption, public std::enable_shared_from_this<HCI> {
public:
    explicit HCI(Settings s = {});
    // Closes the socket and waits for the end of the engine's input.
    ~HCI() override;
    HCI(const HCI&) = delete;
    HCI& operator=(const HCI&) = delete;

    // Option setters (shared with the device facade). Parameter setters
    // replace the stored record only.
    base::Error SetAdvParams(const cmd::LESetAdvertisingParameters& p) override;
    base::Error SetAnchorBus(std::shared_ptr<socket::AnchorBus> bus) override;
    base::Error SetCentralRole() override;
    base::Error SetConnParams(const cmd::LECreateConnection& p) override;
    base::Error SetConnectedHandler(std::function<void(const evt::LEConnectionComplete&)> f) override;
    base::Error SetDeviceID(int id) override;
    base::Error SetDialerTimeout(base::Duration d) override;
    base::Error SetDisconnectedHandler(std::function<void(const evt::DisconnectionComplete&)> f) override;
    base::Error SetListenerTimeout(base::Duration d) override;
    base::Error SetPeripheralRole() override;
    base::Error SetScanParams(const cmd::LESetScanParameters& p) override;

    // Applies options in order; stops at the first error and returns it.
    base::Error Option(std::span<const ble::Option> opts);

    // Opens the anchor's socket on its bus, takes the anchor's packets from
    // the line's reader and configures the controller. Needs the bus (and
    // an engine made by NewHCI).
    base::Error Init();

    // Sends one command and waits for its reply; a non-zero status becomes
    // ErrCommand, and the reply record (if any) is filled. Without a context
    // the wait is kAttempts reply time-outs; with one it also ends when the
    // context does: ErrNoResponse at its deadline, its error when cancelled.
    base::Error Send(cmd::CommandRef c);
    base::Error Send(cmd::CommandRef c, cmd::ReplyRef r);
    base::Error Send(const base::Context& ctx, cmd::CommandRef c);
    base::Error Send(const base::Context& ctx, cmd::CommandRef c, cmd::ReplyRef r);
    // How long one attempt waits for its reply.
    base::Duration ReplyTimeout() const { return settings_.replyTimeout; }

    // Clears the error state and closes the socket; the engine's input then ends.
    base::Error Close();
    // The error state: set when the transport fails (the reader ended, a
    // command could not be written); every command then fails with it.
    base::Error Error() const;
    // The controller's address in printed order.
    std::array<uint8_t, 6> Addr() const;
    // Fired when the engine's input has ended.
    base::Event& Done() { return done_; }

    // The command lock: one exchange at a time. A token rather than a
    // mutex, so that a sender waits for it only as long as its context.
    void Lock() { (void)cmds_.token().recv(); }
    void Unlock() { (void)cmds_.token().trySend(1); }
    bool TryLock() { return cmds_.token().tryRecv().has_value(); }

    // Advertising and scanning.
    void SetAdvHandler(AdvHandler h);
    base::Error Scan(bool allowDup);
    base::Error StopScanning();
    base::Error SetAdvertisement(std::span<const uint8_t> ad, std::span<const uint8_t> sr);
    base::Error Advertise();
    base::Error StopAdvertising();
    base::Error AdvertiseAdv(const ble::Advertisement& a);
    base::Error AdvertiseNameAndServices(const std::string& name, std::span<const UUID> uuids);
    base::Error AdvertiseMfgData(uint16_t id, std::span<const uint8_t> md);
    base::Error AdvertiseServiceData16(uint16_t id, std::span<const uint8_t> b);
    base::Error AdvertiseIBeaconData(std::span<const uint8_t> md);
    base::Error AdvertiseIBeacon(const UUID& u, uint16_t major, uint16_t minor, int8_t pwr);

    // Connects to `a` as central and returns a GATT client on the link.
    // Gives up when the dialer time-out (if set) passes or `ctx` ends; a
    // connection that completes while its creation is being cancelled is
    // still handed over, or ended.
    base::Result<std::shared_ptr<ble::Client>> Dial(const base::Context& ctx, const ble::Addr& a);
    // The next link a central opened to this anchor; the listener time-out
    // (if set) and `ctx` bound the wait (its deadline reads as the
    // listener's time-out, a cancel gives its error). Links offered while
    // nobody ever called Accept (or Listen) are ended.
    base::Result<std::shared_ptr<ble::Conn>> Accept(const base::Context& ctx = base::Context::background());
    // Links offered from now on wait for Accept (a few of them), so that none
    // is lost before an accept loop first calls it.
    void Listen() { accepting_.store(true); }
    // Serves links without a thread waiting in Accept: `f` gets each link a
    // central opens, on the engine's worker, in the order they came. Null
    // goes back to Accept. A link that finds neither is ended.
    using AcceptHandler = std::function<void(std::shared_ptr<Conn>)>;
    void OnAccept(AcceptHandler f);
    // The open links, as the line's reader has them (asked by a job; none
    // when it does not answer within kReaderAnswer or has ended).
    std::vector<std::shared_ptr<Conn>> Conns() const;
    // Writes one ACL packet (indicator byte included) to the anchor.
    base::Error writeACL(std::span<const uint8_t> pkt);
    // Ends a link locally (the controller no longer knows it), on the line's
    // reader; waits for that at most kReaderAnswer.
    void dropConn(uint16_t handle);
    // Asks the controller to end a link, on the engine's worker.
    void endLinkLater(uint16_t handle) { closeLater(handle); }

    // State for callers and tests.
    int ID() const;
    std::shared_ptr<socket::AnchorBus> Bus() const;
    Params params() const;
    int BufSize() const { return bufSize_.load(); }
    int BufCnt() const { return bufCnt_.load(); }
    int TxPowerLevel() const { return txPwrLv_.load(); }
    std::shared_ptr<Pool> pool() const;
    std::size_t Credits() const { return cmds_.creditsLeft(); }
    std::size_t Pending() const;
    // Open links.
    std::size_t Links() const;
    // ACL buffers the controller holds for this anchor's links.
    std::size_t AclBuffersInUse() const;
    // The budget for diagnostics about what peers send over the air.
    const std::shared_ptr<base::RateLimit>& AirDiag() const { return air_; }
    // Packets the reader dropped as malformed.
    uint64_t MalformedPackets() const { return malformed_.load(); }
    // Answers to peers' frames dropped because too many already waited.
    uint64_t DroppedJobs() const { return stats_->jobDrops.load(std::memory_order_relaxed); }
    // The anchor's health figures: its line's slot once Init ran on a bus,
    // otherwise the engine's own.
    const socket::AnchorStats& Stats() const { return *stats_; }

    // The LE Advertising Report handler, exposed for the benchmark: handles
    // the LE meta parameters `params` that lie in `pkt`.
    base::Error handleLEAdvertisingReport(const PacketBuf& pkt, evt::Bytes params);

private:
    using Handler = base::Error (HCI::*)(const PacketBuf&, evt::Bytes);
    struct Entry {
        Handler fn = nullptr;
        std::size_t minLen = 0;
    };
    // The handler tables, the same for every engine: built once.
    struct Tables {
        std::array<Entry, 256> evt{}, le{};
    };
    static const Tables& tables();
    base::Error init();
    base::Result<std::vector<uint8_t>> send(const base::Context& ctx, cmd::CommandRef c);
    base::Result<std::vector<uint8_t>> exchange(const base::Context& ctx, cmd::CommandRef c);
    void setErr(base::Error e);
    void failAndClose(base::Error e);
    std::shared_ptr<socket::Socket> socket() const;
    // What the engine does when its input ended with `cause`.
    void endReader(const base::Error& cause);
    // The line's reader hands the packets in, so the engine has no reader
    // thread: its end runs on a thread of its own once, when the first
    // of the owner's close, its own close and the line's end comes.
    void startEnd(base::Error cause);
    // Any other packet, on the line's reader.
    void controlIn(std::span<const uint8_t> p);
    // Counts and logs what a packet's handling found wrong.
    void noteErr(const base::Error& err);
    // One advertising report packet, on the line's reader.
    void reportIn(std::span<const uint8_t> p);
    // Hands this engine's packets to the line's reader, or back to the queue.
    void tapReports(bool on);
    struct ReportTap;
    // The reader ended without its owner closing the socket: said on standard
    // output and on the line's error stream.
    void reportReaderEnd(const base::Error& cause);
    base::Error handlePkt(const PacketBuf& pkt);
    base::Error handleEvt(const PacketBuf& pkt, evt::Bytes event);
    base::Error handleACL(const PacketBuf& pkt, evt::Bytes acl);
    base::Error run(const std::array<Entry, 256>& table, uint8_t code, const PacketBuf& pkt, evt::Bytes params);
    std::shared_ptr<const AdvHandler> takeAdvHandler();
    // Runs `f` on the engine's worker: commands that connection events call
    // for, sent without holding up the reader.
    // False when it was dropped (queue full, or the engine is going).
    bool post(std::function<void(HCI&)> f);
    bool enqueue(std::function<void(HCI&)> f);
    // As post, for the answers a peer's frames ask for: at most kFloodJobs
    // of them wait at once, so a flooding peer never fills the queue; the
    // rest are dropped and counted.
    bool postAnswer(std::function<void(HCI&)> f);
    // Runs `f` on the line's reader, which owns the engine's command book
    // (and handles every packet that changes it); false when no reader
    // runs it (not started, or the line's reader has ended). `f` never waits.
    bool onReader(std::function<void(HCI&)> f);
    // Control jobs: kept in a list of their own until the worker runs them,
    // never dropped. The list holds a handle once and one advertising
    // state (the last asked for), so it stays small whatever comes.
    void closeLater(uint16_t handle);
    void advertisingLater(bool on);
    void wakeControl();
    void runControl();
    std::shared_ptr<Conn> conn(uint16_t handle) const;
    // Why the reader ended: its error, else end of input.
    base::Error endCause() const;
    void endAllConns();
    void handleSignaling(Conn& c, const Frame& f);
    void handleSMP(Conn& c, const Frame& f);

    base::Error handleLEMeta(const PacketBuf& pkt, evt::Bytes p);
    base::Error handleCommandComplete(const PacketBuf& pkt, evt::Bytes p);
    base::Error handleCommandStatus(const PacketBuf& pkt, evt::Bytes p);
    base::Error handleDisconnectionComplete(const PacketBuf& pkt, evt::Bytes p);
    base::Error handleNumberOfCompletedPackets(const PacketBuf& pkt, evt::Bytes p);
    base::Error handleLEConnectionComplete(const PacketBuf& pkt, evt::Bytes p);
    base::Error handleLEConnectionUpdateComplete(const PacketBuf& pkt, evt::Bytes p);
    base::Error handleLELTKRequest(const PacketBuf& pkt, evt::Bytes p);

    const Settings settings_;

    // The parameters, the handlers, and what Init learns of the controller
    // (its address, the ACL pool).
    mutable std::shared_mutex paramsMu_;
    Params params_;
    int id_ = -1;
    std::shared_ptr<socket::AnchorBus> bus_;
    base::Duration dialerTmo_{}, listenerTmo_{};
    std::function<void(const evt::LEConnectionComplete&)> connectedHandler_;
    std::function<void(const evt::DisconnectionComplete&)> disconnectedHandler_;

    std::shared_ptr<socket::Socket> skt_;  // under errMu_

    Commands cmds_{kMaxCredits, kCmdBufSize};

    const std::array<Entry, 256>& evth_ = tables().evt;
    const std::array<Entry, 256>& subh_ = tables().le;

    std::atomic<int> bufSize_{0}, bufCnt_{0}, txPwrLv_{0};
    std::array<uint8_t, 6> addr_{};  // under paramsMu_

    // Under paramsMu_. Shared, so that each event costs a reference rather than a copy of the handler.
    std::shared_ptr<const AdvHandler> advHandler_;
    // The line's reader's alone: Scan posts it a job that starts a fresh
    // history.
    std::vector<std::shared_ptr<Advertisement>> adHist_;
    std::size_t adLast_ = 0;
    // The anchor's queue on its line, whose reader hands the packets in
    // (and calls the handler, in the order they came); set by Init.
    std::shared_ptr<socket::AnchorQueue> tapQueue_;
    std::shared_ptr<ReportTap> tap_;
    std::atomic<bool> endStarted_{false};
    // Anchor bus and number as of Init, for deliveries.
    std::shared_ptr<socket::AnchorBus> initBus_;
    int initId_ = -1;

    std::shared_ptr<Pool> pool_;  // under paramsMu_

    struct DialResult {
        std::shared_ptr<Conn> conn;
        base::Error err;  // the creation failed
    };
    struct PendingDial {
        base::Chan<DialResult> ch{1};
    };
    // The connection table: the line's reader's alone (its jobs and its
    // packet handling), so it has no lock. Jobs hold it rather than the
    // engine, so that one may still end the links after the engine went.
    // Once the reader has ended (a job is refused), it is the engine end's.
    struct LinkTable {
        std::map<uint16_t, std::shared_ptr<Conn>> conns;
        std::shared_ptr<PendingDial> pending;
        bool ended = false;  // no packet is handled once the links were ended
        std::atomic<std::size_t> count{0};  // conns.size(), for anyone
        void set(uint16_t handle, std::shared_ptr<Conn> c);
        std::shared_ptr<Conn> take(uint16_t handle);
        std::shared_ptr<Conn> find(uint16_t handle) const;
        void endAll();
    };
    const std::shared_ptr<LinkTable> links_ = std::make_shared<LinkTable>();
    // Runs `f` on the line's reader with the table; false as onReader.
    bool onLinks(std::function<void(LinkTable&)> f) const;
    // The accept handler and the control list (what the links' comings
    // and goings leave for the worker to send).
    mutable std::mutex muConns_;
    base::Chan<int> dialToken_{1};
    base::Chan<std::shared_ptr<Conn>> chSlaveConn_{4};
    std::atomic<bool> accepting_{false};
    AcceptHandler onAccept_;
    // The line's table; set by Init.
    HeardAddrTypes* heard_ = nullptr;

    mutable std::mutex errMu_;  // err_, selfClosed_, skt_, reader_ while it is made
    base::Error err_;
    base::Event done_;
    std::atomic<bool> closedByOwner_{false};
    base::Error selfClosed_;  // under errMu_: why the engine closed its own socket
    std::atomic<uint64_t> malformed_{0};
    std::shared_ptr<base::RateLimit> diag_;  // set by Init, read by the reader
    // What peers send, per anchor: shared by its links and their ATT users.
    std::shared_ptr<base::RateLimit> air_;  // set by Init
    socket::AnchorStats ownStats_;
    // Set by Init before the socket is published; initBus_ keeps the line's alive.
    socket::AnchorStats* stats_ = &ownStats_;

    std::set<uint16_t> ctlClose_;  // the control list, under muConns_
    std::optional<bool> ctlAdv_;
    bool ctlWoken_ = false;  // a job that runs the list is queued
    std::atomic<std::size_t> answersQueued_{0};

    base::Thread reader_;  // the end of the engine's input; made under errMu_
    // Last: stopped first, while everything its jobs use still stands.
    base::Worker worker_{kWorkQueueCap};
};

// Creates an engine with the defaults and applies `opts` in order; an
// option's error is returned wrapped as "can't set options".
base::Result<std::shared_ptr<HCI>> NewHCI(std::span<const ble::Option> opts, Settings s = {});
inline base::Result<std::shared_ptr<HCI>> NewHCI(std::initializer_list<ble::Option> opts = {}, Settings s = {}) {
    return NewHCI(std::span<const ble::Option>(opts.begin(), opts.size()), std::move(s));
}

}  // namespace ble::hci
