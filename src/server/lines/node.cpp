#include "server/lines/node.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include "base/context.h"
#include "base/log.h"
#include "base/select.h"
#include "base/sidebyside.h"
#include "base/text.h"
#include "ble/client.h"
#include "ble/const.h"
#include "ble/default_device.h"
#include "ble/device.h"
#include "ble/gatt.h"
#include "ble/hci/hci.h"
#include "ble/device/device.h"
#include "ble/error.h"
#include "server/lines/line.h"
#include "server/lines/linkuse.h"

namespace server {

namespace {

constexpr uint16_t kTestHandle = 0x0010;

using base::lower;

std::shared_ptr<ble::Characteristic> handleOnly(uint16_t h) {
    auto c = std::make_shared<ble::Characteristic>();
    c->ValueHandle = h;
    return c;
}

// Waits for the link's end (closing it when idle too long), then takes it out of its slot.
void watchEnd(const std::shared_ptr<Server>& s, const std::string& line, int n, std::shared_ptr<UsedClient> c,
              std::shared_ptr<base::TimedMutex> cmdMu) {
    base::TaskGroup& tasks = s->connTasks;
    tasks.spawn("unlink " + anchorLongID(line, n), [w = std::weak_ptr<Server>(s), &tasks, line, n, c = std::move(c),
                                                    cmdMu = std::move(cmdMu), idle = s->lineSettings.linkIdle] {
        if (!waitEndClosingIdle(*c, tasks.stopping(), idle, *cmdMu)) return;
        auto s = w.lock();
        if (!s) return;
        const std::string peer = c->Addr()->String();
        {
            std::lock_guard lk(s->Lock);
            if (auto sl = s->slot(line, n)) {
                anchor& a = **sl;
                // A newer connection to the same node keeps its entry.
                if (auto it = a.clients.find(peer); it != a.clients.end() && it->second == c) a.clients.erase(it);
                if (a.client == c) a.client.reset();
            }
        }
        base::out(fmt::format("\n{} disconnected\n", peer));
    });
}

}  // namespace

const base::Error& errNotConnected() {
    static const base::Error& e = base::Error::sentinel("not connected");
    return e;
}

namespace {

// The anchor's command lock, found under the gateway lock and taken after
// it is let go: a slow node or a deaf anchor holds up only its own anchor.
base::Result<std::shared_ptr<base::TimedMutex>> commandLock(Server& s, const std::string& line, int n) {
    std::lock_guard lk(s.Lock);
    auto sl = s.slot(line, n);
    if (!sl) return sl.error();
    return (*sl)->cmdMu;
}

// The longest another command of the same anchor may hold its lock.
base::Duration lockWait(const Server& s) {
    const LineSettings& ls = s.lineSettings;
    return std::max(ls.dialTimeout, ls.attTimeout) + ls.replyTimeout;
}

const base::Error& errAnchorBusy() {
    static const base::Error& e = base::Error::sentinel("anchor busy");
    return e;
}

// A refusal for want of room marks the anchor full; any other failure is
// the node's with this anchor.
void noteDialFailure(Server& s, const std::string& id, const std::shared_ptr<ble::Device>& dev, const std::string& mac,
                     const base::Error& err) {
    const base::TimePoint now = base::Clock::now();
    if (!isSlotRefusal(err)) {
        s.slots.failed(mac, id, now);
        return;
    }
    auto d = std::dynamic_pointer_cast<ble::device::Device>(dev);
    s.slots.refused(id, d ? d->HCI->Links() : 0, now);
}

}  // namespace

base::Error CmdConnect(const std::shared_ptr<Server>& s, const std::string& mac, const std::string& line, int n) {
    auto mu = commandLock(*s, line, n);
    if (!mu) return mu.error();
    const base::TimePoint by = base::Clock::now() + s->lineSettings.dialTimeout;
    auto [deadlineCtx, cancel] = base::withDeadline(base::Context::background(), by);
    // An interrupt during the dial cancels it.
    base::Context ctx = base::withValue(deadlineCtx, std::string(ble::ContextKeySig), std::function<void()>(cancel));
    struct CancelAtEnd {
        base::CancelFunc f;
        ~CancelAtEnd() { f(); }
    } cancelAtEnd{cancel};
    std::unique_lock cmd(**mu, std::defer_lock);
    // Another node command of this anchor first, within the dial's own time.
    if (!cmd.try_lock_until(by)) return base::Error::wrap("can't dial", base::ErrDeadline());
    // The slot's device goes with the command: nothing another task does to
    // the process's default device can send this dial elsewhere.
    std::shared_ptr<ble::Device> dev;
    ble::AddrPtr addr;
    {
        std::lock_guard lk(s->Lock);
        auto sl = s->slot(line, n);
        if (!sl) return sl.error();
        anchor& a = **sl;
        a.client.reset();
        a.addr = ble::NewAddr(lower(mac));
        addr = a.addr;
        dev = a.device;
    }
    base::out(fmt::format("Dialing to specified address: {}\n", addr->String()));
    if (!dev) return ble::ErrDefaultDevice();
    auto r = dev->Dial(ctx, *addr);
    const std::string id = anchorLongID(line, n);
    if (!r) {
        noteDialFailure(*s, id, dev, addr->String(), r.error());
        return r.error();
    }
    s->slots.connected(addr->String(), id);
    auto c = std::make_shared<UsedClient>(*r, id);
    const std::string peer = c->Addr()->String();
    base::out(fmt::format("Connected to {}\n", peer));
    {
        std::lock_guard lk(s->Lock);
        auto sl = s->slot(line, n);
        if (!sl) return sl.error();
        (*sl)->client = c;
        (*sl)->clients[peer] = c;
    }
    watchEnd(s, line, n, std::move(c), *mu);
    return {};
}

base::Error CmdDisconnect(const std::shared_ptr<Server>& s, const std::string& mac, const std::string& line, int n) {
    auto mu = commandLock(*s, line, n);
    if (!mu) return mu.error();
    std::unique_lock cmd(**mu, std::defer_lock);
    if (!cmd.try_lock_for(lockWait(*s))) return errAnchorBusy();
    std::shared_ptr<ble::Client> c;
    {
        std::lock_guard lk(s->Lock);
        auto sl = s->slot(line, n);
        if (!sl) return sl.error();
        anchor& a = **sl;
        auto it = a.clients.find(lower(mac));
        a.client = it == a.clients.end() ? nullptr : it->second;
        c = a.client;
    }
    if (!c) return errNotConnected();
    base::Error err = c->CancelConnection();
    {
        std::lock_guard lk(s->Lock);
        if (auto sl = s->slot(line, n)) {
            (*sl)->client.reset();
            (*sl)->profile.reset();
        }
    }
    // The entry goes when the link has really ended.
    return err;
}

base::Result<std::vector<uint8_t>> cmdReadHandle(const std::shared_ptr<Server>& s, const std::string& mac,
                                                 const std::string& line, int n, int handle) {
    base::out("cmdReadHandle called\n");
    auto mu = commandLock(*s, line, n);
    if (!mu) return mu.error();
    std::unique_lock cmd(**mu, std::defer_lock);
    if (!cmd.try_lock_for(lockWait(*s))) return base::Error::wrap("can't read handle", errAnchorBusy());
    // The connection to the node named, not whichever this anchor made last.
    std::shared_ptr<ble::Client> c;
    {
        std::lock_guard lk(s->Lock);
        auto sl = s->slot(line, n);
        if (!sl) return sl.error();
        anchor& a = **sl;
        if (auto it = a.clients.find(lower(mac)); it != a.clients.end()) c = it->second;
    }
    if (!c) return base::Error("it's not connected");
    // Cut to 16 bits, a handle past the range would read another attribute.
    if (handle < 0 || handle > 0xFFFF)
        return base::Error::wrap("can't read handle", base::Error(fmt::format("handle {} out of range", handle)));
    auto v = c->ReadLongCharacteristic(handleOnly(uint16_t(handle)));
    if (!v) return base::Error::wrap("can't read handle", v.error());
    return *v;
}

base::Error CmdTest(const std::shared_ptr<Server>& s, const std::string& mac, const std::string& line, int n) {
    base::out("Test called\n");
    if (base::Error err = CmdConnect(s, mac, line, n)) base::out(fmt::format("Error: {}\n", err.text()));
    auto mu = commandLock(*s, line, n);
    if (!mu) return mu.error();
    std::shared_ptr<ble::Client> c;
    {
        std::unique_lock cmd(**mu, std::defer_lock);
        if (!cmd.try_lock_for(lockWait(*s))) return base::Error::wrap("can't read characteristic", errAnchorBusy());
        {
            std::lock_guard lk(s->Lock);
            auto sl = s->slot(line, n);
            if (!sl) return sl.error();
            c = (*sl)->client;
        }
        if (!c) return {};
        auto v = c->ReadCharacteristic(handleOnly(kTestHandle));
        if (!v) return base::Error::wrap("can't read characteristic", v.error());
        const std::string text(v->begin(), v->end());
        base::out(fmt::format("    Value         {} | {}\n", base::hexLower(*v), base::quote(text)));
    }
    if (base::Error err = CmdDisconnect(s, mac, line, n))
        base::out(fmt::format("Error: {}\n", err.text()));
    return {};
}

void closeNodeConnections(Server& s, base::TimePoint deadline) {
    std::vector<std::shared_ptr<ble::hci::HCI>> engines;
    {
        std::unique_lock<std::mutex> lk;
        if (!lockBefore(s, lk, deadline)) return;
        for (auto& [name, e] : s.lineEntries)
            for (anchor& a : e.anchors)
                if (auto d = std::dynamic_pointer_cast<ble::device::Device>(a.device); d && d->HCI->Links() > 0)
                    engines.push_back(d->HCI);
    }
    (void)base::sideBySideUntil(
        "stop", engines,
        [deadline](const std::shared_ptr<ble::hci::HCI>& h) {
            // One list: a link leaves the engine's table before its end is done.
            const auto conns = h->Conns();
            for (auto& c : conns) (void)c->Close();
            for (auto& c : conns) (void)c->Ended().waitUntil(deadline);
        },
        deadline);
}

}  // namespace server
