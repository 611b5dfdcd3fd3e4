#include "server/lines/line.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/chan.h"
#include "base/event.h"
#include "base/log.h"
#include "base/sidebyside.h"
#include "base/stop.h"
#include "base/thread.h"
#include "ble/default_device.h"
#include "ble/device/device.h"
#include "ble/hci/cmd/cmd.h"
#include "ble/hci/socket/bus.h"
#include "ble/hci/socket/socket.h"
#include "server/lines/capture_start.h"
#include "server/lines/cmd.h"
#include "server/lines/keeper.h"
#include "server/lines/node.h"
#include "server/scan/tcpserver.h"

namespace server {

namespace {

using ble::hci::socket::AnchorBus;

// Anchors that bring-up handles on a line: the configured count, within the
// 20 slots a line has.
int anchorsOf(const Line& l) { return std::clamp(l.Anchors, 0, kMaxAnchors); }

// The enabled lines, copied so that no pass walks the table while a REST
// route could change it.
std::vector<LineRef> enabledLines(Server& s) {
    std::lock_guard lk(s.Lock);
    std::vector<LineRef> out;
    for (const auto& [name, l] : s.Lines)
        if (l && l->Enabled) out.push_back({name, l});
    return out;
}

base::Result<std::shared_ptr<ble::device::Device>> makeDevice(const LineSettings& ls, std::vector<ble::Option> opts) {
    const DeviceFactory& f = ls.newDevice;
    if (f) return f(std::move(opts));
    ble::hci::Settings hs;
    hs.replyTimeout = ls.replyTimeout;
    hs.gatt.requestTimeout = ls.attTimeout;
    return ble::device::NewDevice(std::move(opts), std::move(hs));
}

// Runs `fn` for every line on a thread of its own and waits for all of them:
// a silent or dead bridge holds up only its own line.
void eachLine(const std::vector<LineRef>& lines, const std::function<void(const LineRef&)>& fn) {
    std::vector<base::Thread> tasks;
    tasks.reserve(lines.size());
    for (const LineRef& l : lines) tasks.emplace_back("up " + l.name, [&fn, &l] { fn(l); });
    for (auto& t : tasks) t.join();
}

// Fresh run-time entries for the enabled lines, each with its bus not
// connected. Filled here, on one thread, so the line tasks only read the table.
std::vector<LineRef> makeEntries(Server& s) {
    s.lineEntries.clear();
    std::vector<LineRef> lines = enabledLines(s);
    for (const LineRef& l : lines) {
        lineEntry& e = s.lineEntries[l.name];
        e.bus = ble::hci::socket::NewAnchorBus(l.name, l.line->Url, anchorsOf(*l.line));
        if (!s.lineSettings.captureAtStart.empty()) startCapturesAtStart(*e.bus, l.name, s.lineSettings);
        // The line's reader makes the records itself: while the scan stream's
        // queue is three quarters full it drops reports (counted) rather than
        // wait for it. The last quarter takes what the reads under way still
        // bring (one item each); should it not, the send waits for the
        // fan-out, which never waits on a client.
        e.bus->SetScanRoom([out = ScanOut()] { return out->size() < out->capacity() / 4 * 3; });
        // An anchor that fails its first set-up is still to do what its line
        // asks once it is recovered.
        for (anchor& a : e.anchors) {
            a.scanWanted = l.line->Scan;
            a.advWanted = l.line->Advertise;
        }
    }
    return lines;
}

void configHeader() {
    base::out("\nConfig Lines");
    ble::hci::socket::Verbose = false;
}

}  // namespace

std::shared_ptr<AnchorBus> busOf(Server& s, const std::string& line) {
    auto it = s.lineEntries.find(line);
    return it == s.lineEntries.end() ? nullptr : it->second.bus;
}

void connectLine(Server& s, const LineRef& l) {
    base::outf("Line: {} with {} anchors\n", l.name, l.line->Anchors);
    auto bus = busOf(s, l.name);
    if (!bus || bus->Connected()) return;
    if (base::Error err = bus->AnchorBusInit(l.line->Udp, ErrorOut()))
        base::out(base::Error::wrap("can't initialise anchorBus", err).text() + "\n");
}

bool connected(Server& s, const LineRef& l) {
    auto bus = busOf(s, l.name);
    return bus && bus->Connected();
}

namespace {

// anchorSetup in its phases, so that many anchors can be set up side by side
// from one thread: prepare, wait for an earlier task that outlived its
// deadline, start the device's task, and wait for its result.
struct SetupTask {
    std::string line;
    int n = 0;
    std::string out;
    std::optional<base::Error> result;  // set once the outcome is known
    anchor* slot = nullptr;
    std::shared_ptr<AnchorBus> bus;
    std::shared_ptr<base::Event> previous;
    std::shared_ptr<base::Chan<base::Error>> done;
    base::TimePoint deadline{};
};

SetupTask prepareSetup(const std::shared_ptr<Server>& s, const std::string& line, int n);
void waitForPrevious(SetupTask& t, base::TimePoint by);
void startSetup(const std::shared_ptr<Server>& s, SetupTask& t);
base::Error finishSetup(const std::shared_ptr<Server>& s, SetupTask& t);

}  // namespace

// Sets up the anchors of one line side by side. Each anchor's output is
// written in one piece and in anchor order, as if they came up in turn.
// Every phase is started for all anchors before any is waited for, so the
// waits overlap without a waiting thread per anchor.
void initLine(const std::shared_ptr<Server>& s, const LineRef& l) {
    const int count = anchorsOf(*l.line);
    std::vector<SetupTask> tasks;
    tasks.reserve(std::size_t(count));
    for (int n = 1; n <= count; ++n) tasks.push_back(prepareSetup(s, l.name, n));
    // Free slots first: an earlier task still running delays only its own anchor.
    for (SetupTask& t : tasks)
        if (!t.previous || t.previous->isSet()) startSetup(s, t);
    const base::TimePoint previousBy = base::Clock::now() + s->lineSettings.setupTimeout;
    for (SetupTask& t : tasks) {
        if (t.result || t.done) continue;
        waitForPrevious(t, previousBy);
        startSetup(s, t);
    }
    for (SetupTask& t : tasks) {
        if (base::Error err = finishSetup(s, t)) t.out += "Can't setup anchor: " + err.text() + "\n";
        if (!t.out.empty()) base::out(t.out);
    }
}

namespace {

// Switches scanning and advertising on as asked; false when the anchor is
// not set up. The caller holds the gateway lock, as the commands expect.
bool startAnchor(const std::shared_ptr<Server>& s, const std::string& line, int n, bool scan, bool adv) {
    auto sl = s->slot(line, n);
    if (!sl || !(*sl)->device) return false;
    ble::SetDefaultDevice((*sl)->device);
    if (scan) (void)CmdScan(s, true, line, n);
    if (adv) (void)CmdAdv(s, true, line, n);
    return true;
}

}  // namespace

void configLine(const std::shared_ptr<Server>& s, const LineRef& l, bool restore) {
    for (int n = 1; n <= anchorsOf(*l.line); ++n) {
        {
            std::lock_guard lk(s->Lock);
            bool scan = l.line->Scan, adv = l.line->Advertise;
            if (auto sl = s->slot(l.name, n); restore && sl) {
                scan = (*sl)->scanWanted;
                adv = (*sl)->advWanted;
            }
            if (!startAnchor(s, l.name, n, scan, adv)) continue;
        }
        std::this_thread::sleep_for(s->lineSettings.configPause);
    }
    base::out("\n");
}

void restoreAnchor(const std::shared_ptr<Server>& s, const std::string& line, int n) {
    std::lock_guard lk(s->Lock);
    auto sl = s->slot(line, n);
    if (sl) (void)startAnchor(s, line, n, (*sl)->scanWanted, (*sl)->advWanted);
}

void takeDownAnchor(Server& s, const std::string& line, int n) {
    std::shared_ptr<ble::Device> dev;
    {
        std::lock_guard lk(s.Lock);
        auto sl = s.slot(line, n);
        if (!sl) return;
        anchor& a = **sl;
        ++a.generation;
        // The tasks end quietly: nobody switched them off.
        for (base::CancelFunc* c : {&a.scanCancel, &a.advCancel})
            if (*c) std::exchange(*c, nullptr)();
        a.clients.clear();
        a.client.reset();
        dev = std::exchange(a.device, nullptr);
    }
    if (dev) (void)dev->Stop();
}

base::Error SetupLines(const std::shared_ptr<Server>& s) {
    base::out("\nActive Lines\n");
    eachLine(makeEntries(*s), [&](const LineRef& l) { connectLine(*s, l); });
    return {};
}

base::Error InitLines(const std::shared_ptr<Server>& s) {
    base::out("\nInitialising Lines\n");
    eachLine(enabledLines(*s), [&](const LineRef& l) {
        if (connected(*s, l)) initLine(s, l);
    });
    return {};
}

base::Error ConfigLines(const std::shared_ptr<Server>& s) {
    configHeader();
    eachLine(enabledLines(*s), [&](const LineRef& l) { configLine(s, l); });
    return {};
}

std::function<void()> StartLines(const std::shared_ptr<Server>& s) {
    base::out("\nActive Lines\n");
    // Each line goes through the three steps on its own keeper; the step
    // headers appear once, when the first line reaches the step.
    struct Progress {
        std::once_flag initShown, configShown;
        std::mutex mu;
        std::condition_variable cv;
        std::size_t left = 0;
    };
    auto p = std::make_shared<Progress>();
    // The table is complete before this returns: whoever reads it meanwhile
    // sees lines that are not up yet, as during a reconnect.
    std::vector<LineRef> lines = makeEntries(*s);
    p->left = lines.size();
    std::vector<std::shared_ptr<LineKeeper>> keepers;
    for (const LineRef& l : lines) keepers.push_back(s->lineEntries[l.name].keeper = std::make_shared<LineKeeper>(s, l));

    static std::once_flag stopWork;
    std::call_once(stopWork, [w = std::weak_ptr<Server>(s)] {
        base::atStop([w](base::TimePoint deadline) {
            if (auto s = w.lock()) radiosOff(*s, deadline);
        });
        base::atStop([w](base::TimePoint deadline) {
            if (auto s = w.lock()) closeNodeConnections(*s, deadline);
        });
    });

    for (auto& k : keepers)
        k->start({.beforeInit = [p] { std::call_once(p->initShown, [] { base::out("\nInitialising Lines\n"); }); },
                  .beforeConfig = [p] { std::call_once(p->configShown, configHeader); },
                  .done =
                      [p] {
                          std::lock_guard lk(p->mu);
                          if (--p->left == 0) p->cv.notify_all();
                      }});
    return [p] {
        {
            std::unique_lock lk(p->mu);
            p->cv.wait(lk, [&] { return p->left == 0; });
        }
        std::call_once(p->initShown, [] { base::out("\nInitialising Lines\n"); });
        std::call_once(p->configShown, [] { configHeader(); base::out("\n"); });
    };
}

base::Error BringUpLines(const std::shared_ptr<Server>& s) {
    StartLines(s)();
    return {};
}

void StopLines(const std::shared_ptr<Server>& s) {
    std::vector<std::shared_ptr<LineKeeper>> keepers;
    for (auto& [name, e] : s->lineEntries)
        if (e.keeper) keepers.push_back(e.keeper);
    for (auto& k : keepers) k->stop();
}

void radiosOff(Server& s, base::TimePoint deadline) {
    struct Radio {
        std::shared_ptr<ble::device::Device> dev;
        bool scan, adv;
    };
    std::vector<Radio> radios;
    {
        std::unique_lock<std::mutex> lk;
        if (!lockBefore(s, lk, deadline)) return;
        for (auto& [name, e] : s.lineEntries)
            for (anchor& a : e.anchors)
                if (auto d = std::dynamic_pointer_cast<ble::device::Device>(a.device); d && (a.scanCancel || a.advCancel))
                    radios.push_back({d, bool(a.scanCancel), bool(a.advCancel)});
    }
    (void)base::sideBySideUntil(
        "stop", radios,
        [](const Radio& r) {
            if (r.scan) (void)r.dev->HCI->StopScanning();
            if (r.adv) (void)r.dev->HCI->StopAdvertising();
        },
        deadline);
}

base::Error AnchorSetup(const std::shared_ptr<Server>& s, const std::string& line, int n) {
    std::string out;
    base::Error err = anchorSetup(s, line, n, out);
    if (!out.empty()) base::out(out);
    return err;
}

base::Error anchorSetup(const std::shared_ptr<Server>& s, const std::string& line, int n, std::string& out) {
    SetupTask t = prepareSetup(s, line, n);
    waitForPrevious(t, base::Clock::now() + s->lineSettings.setupTimeout);
    startSetup(s, t);
    base::Error err = finishSetup(s, t);
    out += t.out;
    return err;
}

namespace {

SetupTask prepareSetup(const std::shared_ptr<Server>& s, const std::string& line, int n) {
    SetupTask t;
    t.line = line;
    t.n = n;
    // A set-up task that outlived its deadline may store its device at
    // any time; the slot is only touched under the gateway lock.
    std::lock_guard lk(s->Lock);
    auto sl = s->slot(line, n);
    if (!sl) {
        t.result = sl.error();
        return t;
    }
    t.slot = *sl;
    t.bus = s->lineEntries[line].bus;
    if (t.slot->device) {
        ble::SetDefaultDevice(t.slot->device);
        t.result = base::Error();
        return t;
    }
    t.previous = t.slot->setupEnded;
    if (!t.bus || n > t.bus->Anchors()) t.result = base::Error(fmt::format("{} has no node: {}", line, n));
    return t;
}

void waitForPrevious(SetupTask& t, base::TimePoint by) {
    // Two engines on one channel would take each other's replies: an
    // earlier set-up task that outlived its deadline ends first.
    if (!t.result && t.previous && !t.previous->waitUntil(by)) t.result = base::Error("set-up still running");
    t.previous.reset();
}

// Set-ups of lines without a keeper; its ended threads are joined as the
// next starts, the rest when the process ends.
base::TaskGroup& setupTasks() {
    static base::TaskGroup g;
    return g;
}

void startSetup(const std::shared_ptr<Server>& s, SetupTask& t) {
    if (t.result || t.done) return;
    t.previous.reset();
    t.out += anchorLongID(t.line, t.n) + ":";
    // Room for the one result, so a task whose waiter gave up never blocks.
    t.done = std::make_shared<base::Chan<base::Error>>(1);
    auto ended = std::make_shared<base::Event>();
    uint64_t generation;
    std::shared_ptr<LineKeeper> keeper;
    {
        std::lock_guard lk(s->Lock);
        t.slot->setupEnded = ended;
        generation = t.slot->generation;
        if (auto it = s->lineEntries.find(t.line); it != s->lineEntries.end()) keeper = it->second.keeper;
    }
    t.deadline = base::Clock::now() + s->lineSettings.setupTimeout;
    // A wedged controller may hold the task past its waiter's deadline;
    // `ended` tells the next set-up of the slot when it is through. The
    // line's keeper joins it; a line without one (its steps driven one by
    // one) leaves it to the process's group.
    auto task = [s = s, slot = t.slot, bus = t.bus, n = t.n, done = t.done, ended, generation]() mutable {
        // `s = s`: a copy that may be reset
        base::Error res = [&]() -> base::Error {
            auto d = makeDevice(s->lineSettings, {ble::OptAnchorBus(bus), ble::OptDeviceID(n)});
            if (!d) return base::Error::wrap("can't initialize new device", d.error());
            std::shared_ptr<ble::device::Device> dev = *d;
            {
                // Chosen and stored under one lock: no command in between
                // finds the default device and the slot at odds.
                std::lock_guard lk(s->Lock);
                if (slot->generation != generation) {
                    // Taken down meanwhile (line lost, anchor recovered).
                    (void)dev->Stop();
                    return base::Error("taken down");
                }
                ble::SetDefaultDevice(dev);
                slot->clients.clear();
                slot->device = dev;
            }
            if (base::Error err = updateTavikParam(*dev)) return base::Error::wrap("can't update hci parameters", err);
            return {};
        }();
        // Whoever reads the result may be the last owner of the gateway and the device.
        s.reset();
        bus.reset();
        (void)done->trySend(std::move(res));
        ended->set();
    };
    const std::string name = "setup " + anchorLongID(t.line, t.n);
    if (!(keeper ? keeper->spawnSetup(name, task) : setupTasks().spawn(name, task))) {
        // The keeper is stopping: the slot stays empty.
        (void)t.done->trySend(base::Error("taken down"));
        ended->set();
    }
}

base::Error finishSetup(const std::shared_ptr<Server>& s, SetupTask& t) {
    if (t.result) return *t.result;
    auto done = std::move(t.done);
    if (auto res = done->recvUntil(t.deadline)) {
        t.out += "\n";
        return *res;
    }

    std::shared_ptr<ble::Device> late;
    {
        std::lock_guard lk(s->Lock);
        late = std::exchange(t.slot->device, nullptr);
    }
    if (late) (void)late->Stop();
    if (auto q = t.bus->PayloadGet(ble::hci::socket::channelOf(t.n)))
        while (q->tryRecv()) t.out += "-";
    return base::Error("timeout");
}

}  // namespace

base::Error updateTavikParam(ble::device::Device& d) {
    namespace cmd = ble::hci::cmd;
    const cmd::LESetAdvertisingParameters adv{
        .AdvertisingIntervalMin = 0x0600,
        .AdvertisingIntervalMax = 0x0640,
        .AdvertisingType = 0,
        .OwnAddressType = 0,
        .DirectAddressType = 0,
        .DirectAddress = {},
        .AdvertisingChannelMap = 7,
        .AdvertisingFilterPolicy = 0,
    };
    if (base::Error err = d.HCI->Send(adv)) return base::Error::wrap("can't set advertising param", err);

    const cmd::LESetScanParameters scan{
        .LEScanType = 1,
        .LEScanInterval = 4,
        .LEScanWindow = 4,
        .OwnAddressType = 0,
        .ScanningFilterPolicy = 0,
    };
    if (base::Error err = d.HCI->Send(scan)) return base::Error::wrap("can't set scan param", err);

    const cmd::LECreateConnection conn{
        .LEScanInterval = 4,
        .LEScanWindow = 4,
        .InitiatorFilterPolicy = 0,
        .PeerAddressType = 0,
        .PeerAddress = {},
        .OwnAddressType = 0,
        .ConnIntervalMin = 6,
        .ConnIntervalMax = 6,
        .ConnLatency = 0,
        .SupervisionTimeout = 0x48,
        .MinimumCELength = 0,
        .MaximumCELength = 0,
    };
    const ble::Option opt = ble::OptConnParams(conn);
    if (base::Error err = d.HCI->Option(std::span(&opt, 1)))
        return base::Error::wrap("can't set connection param", err);
    return {};
}

}  // namespace server
