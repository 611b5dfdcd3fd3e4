#include "ble/default_device.h"

#include <functional>
#include <mutex>

#include "base/chan.h"
#include "base/select.h"
#include "base/signals.h"
#include "base/thread.h"
#include "ble/const.h"
#include "ble/error.h"

namespace ble {

namespace {

std::mutex defaultMu;
std::shared_ptr<Device> defaultDevice;

// The signal watcher of one operation.
struct Trap {
    std::shared_ptr<base::Chan<int>> ch;
    base::SignalSub sub = 0;
};

Trap trap(const base::Context& ctx) {
    const auto* fn = ctx.valueAs<std::function<void()>>(ContextKeySig);
    if (!fn || !*fn) return {};
    Trap t{std::make_shared<base::Chan<int>>(1)};
    t.sub = base::subscribeSignals(t.ch.get());
    base::spawnDetached("sig trap", [ctx, cancel = *fn, ch = t.ch] {
        std::optional<int> sig;
        int i = base::select({base::eventCase(ctx.done()), base::recvCase(*ch, sig)});
        if (i == 1 && sig) cancel();
    });
    return t;
}

// Also closes the queue, so the watcher task ends with the operation
// instead of lingering until its context ends.
void untrap(Trap& t) {
    if (!t.ch) return;
    base::unsubscribeSignals(t.sub);
    t.ch->close();
}

template <class F>
auto withDefault(const base::Context& ctx, F&& f) -> decltype(f(std::declval<Device&>())) {
    std::shared_ptr<Device> d = DefaultDevice();
    if (!d) return ErrDefaultDevice();
    Trap t = trap(ctx);
    auto r = f(*d);
    untrap(t);
    return r;
}

}  // namespace

void SetDefaultDevice(std::shared_ptr<Device> d) {
    std::lock_guard lk(defaultMu);
    defaultDevice = std::move(d);
}

std::shared_ptr<Device> DefaultDevice() {
    std::lock_guard lk(defaultMu);
    return defaultDevice;
}

base::Error Scan(const base::Context& ctx, bool allowDup, AdvHandler h, AdvFilter f) {
    if (f)
        h = [h = std::move(h), f = std::move(f)](const std::shared_ptr<Advertisement>& a,
                                                 const std::shared_ptr<hci::socket::AnchorBus>& bus, int anchor) {
            if (f(*a)) h(a, bus, anchor);
        };
    return withDefault(ctx, [&](Device& d) { return d.Scan(ctx, allowDup, h); });
}

base::Result<std::shared_ptr<Client>> Dial(const base::Context& ctx, const Addr& a) {
    return withDefault(ctx, [&](Device& d) { return d.Dial(ctx, a); });
}

base::Error AdvertiseNameAndServices(const base::Context& ctx, const std::string& name, std::span<const UUID> uuids) {
    return withDefault(ctx, [&](Device& d) { return d.AdvertiseNameAndServices(ctx, name, uuids); });
}

}  // namespace ble
