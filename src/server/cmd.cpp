#include "server/cmd.h"

#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "ble/default_device.h"
#include "ble/device.h"
#include "ble/error.h"
#include "server/adv.h"
#include "server/line.h"

namespace server {
namespace {

// What tells the scan command from the advertising one.
struct Kind {
    base::CancelFunc anchor::*cancel;
    bool anchor::*wanted;
    const char* on;       // "\nScanning Anchor:\t{}"
    const char* retry;    // "\n{}: Scan init error: {}, retrying!"
    const char* stopped;  // "\nScanning stopped!"
};

constexpr Kind kScan{&anchor::scanCancel, &anchor::scanWanted, "\nScanning Anchor:\t{}", "\n{}: Scan init error: {}, retrying!",
                     "\nScanning stopped!"};
constexpr Kind kAdv{&anchor::advCancel, &anchor::advWanted, "\nAdvertising Anchor:\t{}", "\n{}: Advertising init failed: {}, retrying!",
                    "\nAdvertising stopped!"};

// Runs `op` until the context ends; every failed start is printed and retried.
void keepRunning(const base::Context& ctx, const std::string& id, const char* retry, base::Duration pause,
                 const std::function<base::Error()>& op) {
    for (;;) {
        base::Error err = op();
        if (ctx.isDone()) return;
        base::out(fmt::format(fmt::runtime(retry), id, err.text()));
        if (ctx.sleep(pause)) return;
    }
}

base::Error command(const std::shared_ptr<Server>& s, const Kind& k, bool on, const std::string& line, int n) {
    auto sl = s->slot(line, n);
    if (!sl) return sl.error();
    anchor& a = **sl;
    ble::SetDefaultDevice(a.device);
    base::CancelFunc& cancel = a.*(k.cancel);
    if (!on) {
        a.*(k.wanted) = false;
        if (cancel) {
            base::out(k.stopped);
            cancel();
            cancel = nullptr;
        }
        return {};
    }
    if (cancel) return {};
    if (!a.device) return ble::ErrDefaultDevice();
    a.*(k.wanted) = true;

    // Plain variables, not a structured binding: lambdas below capture them.
    auto made = base::withCancel(base::Context::background());
    const base::Context ctx = made.first;
    cancel = made.second;
    const std::string id = anchorLongID(line, n);
    base::out(fmt::format(fmt::runtime(k.on), id));

    std::shared_ptr<ble::Device> dev = a.device;
    const base::Duration pause = lineSettings().retryPause;
    std::function<base::Error()> op;
    if (&k == &kScan) {
        op = [dev, ctx, h = makeAdvHandler(s)] { return dev->Scan(ctx, true, h); };
    } else {
        op = [dev, ctx, id] { return dev->AdvertiseNameAndServices(ctx, id, {}); };
    }
    std::thread([ctx, id, retry = k.retry, pause, op = std::move(op)] { keepRunning(ctx, id, retry, pause, op); })
        .detach();
    return {};
}

}  // namespace

base::Error CmdScan(const std::shared_ptr<Server>& s, bool on, const std::string& line, int n) {
    return command(s, kScan, on, line, n);
}

base::Error CmdAdv(const std::shared_ptr<Server>& s, bool on, const std::string& line, int n) {
    return command(s, kAdv, on, line, n);
}

}  // namespace server
