#include "server/lines/keeper.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/log.h"
#include "base/select.h"
#include "base/thread.h"
#include "base/wallclock.h"
#include "server/scan/events.h"
#include "ble/device/device.h"
#include "ble/hci/cmd/cmd.h"
#include "ble/hci/socket/bus.h"
#include "server/scan/tcpserver.h"

namespace server {

using ble::hci::socket::AnchorState;

namespace {

int64_t steadyNs(base::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

long long millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

base::Duration retryDelay(const LineSettings& ls, int attempt, double u) {
    using namespace std::chrono;
    double ms = double(duration_cast<milliseconds>(ls.retryMin).count()) * std::ldexp(1.0, std::clamp(attempt, 0, 30));
    ms = std::min(ms, double(duration_cast<milliseconds>(ls.retryMax).count()));
    return milliseconds(static_cast<long long>(ms * (1.0 - 0.25 * std::clamp(u, 0.0, 1.0))));
}

LineKeeper::LineKeeper(std::shared_ptr<Server> s, LineRef l)
    : s_(std::move(s)), l_(std::move(l)), bus_(busOf(*s_, l_.name)), rng_(std::random_device{}()) {}

LineKeeper::~LineKeeper() { stop(); }

int LineKeeper::anchors() const { return bus_ ? bus_->Anchors() : 0; }

void LineKeeper::start(FirstPass first) {
    thread_ = base::Thread("keeper " + l_.name, [this, first = std::move(first)]() mutable { run(std::move(first)); });
}

void LineKeeper::stop() {
    stop_.set();
    if (thread_.joinable() && !thread_.isCurrent()) thread_.join();
    if (!bus_) return;
    lineState(UnitState::Lost);
    takeDownAll();
    bus_->Disconnect();
    // The closed queues end the engines' waits, so the tasks end soon.
    group_.stop();
}

void LineKeeper::say(const std::string& out, const std::string& event) const {
    base::out(out);
    std::string text = event;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    healthEvent(text);
}

void LineKeeper::setState(int n, AnchorState st) {
    bus_->Stats(n).state = st;
    const UnitState u = st == AnchorState::Ready                                       ? UnitState::Online
                        : st == AnchorState::SettingUp || st == AnchorState::Recovering ? UnitState::Recovering
                                                                                        : UnitState::Lost;
    s_->unitStates.set(l_.name, n, u);
}

void LineKeeper::lineState(UnitState st) { s_->unitStates.set(l_.name, 0, st); }

void LineKeeper::spawn(const std::string& name, std::function<void()> f) {
    {
        std::lock_guard lk(mu_);
        ++tasks_;
    }
    // Joined by the group (an ended one at the next start, the rest at
    // stop()); counted, so that a reconnect can wait for the recoveries.
    auto finished = [this] {
        std::lock_guard lk(mu_);
        if (--tasks_ == 0) idle_.notify_all();
    };
    if (!group_.spawn(name, [f = std::move(f), finished] {
            f();
            finished();
        }))
        finished();  // stopping: the task is not run
}

void LineKeeper::run(FirstPass first) {
    if (!bus_) {
        if (first.done) first.done();
        return;
    }
    const LineSettings& ls = s_->lineSettings;
    int attempt = 0;
    bool everUp = false;
    FirstPass* pass = &first;
    for (;;) {
        const bool up = bringUp(pass);
        if (pass) {
            if (pass->done) pass->done();
            pass = nullptr;  // its callbacks refer to the caller's frame
        }
        if (up) {
            if (attempt > 0) {
                bus_->Stats().reconnects.fetch_add(1, std::memory_order_relaxed);
                say(fmt::format("\nLine: {} is back\n", l_.name), fmt::format("Line: {} is back\n", l_.name));
            }
            everUp = true;
            attempt = 0;
            const std::optional<std::string> lost = keepWatch();
            if (!lost) return;
            const std::string& cause = *lost;
            bus_->Stats().losses.fetch_add(1, std::memory_order_relaxed);
            say(fmt::format("\nLine: {} lost: {}\n", l_.name, cause), fmt::format("Line: {} lost: {}\n", l_.name, cause));
            lineState(UnitState::Lost);
            takeDownAll();
            bus_->Disconnect();
            // A recovery under way ends at once on the closed queues; it must
            // not touch the line once it is up again.
            std::unique_lock lk(mu_);
            idle_.wait(lk, [&] { return tasks_ == 0; });
        } else if (attempt == 0 && !everUp) {
            bus_->Stats().losses.fetch_add(1, std::memory_order_relaxed);
        }
        double u;
        {
            std::lock_guard lk(mu_);
            u = std::uniform_real_distribution<double>(0, 1)(rng_);
        }
        const base::Duration wait = retryDelay(ls, attempt, u);
        ++attempt;
        say(fmt::format("\nLine: {} retry {} in {} ms\n", l_.name, attempt, millis(wait)),
            fmt::format("Line: {} retry {} in {} ms\n", l_.name, attempt, millis(wait)));
        if (stop_.waitFor(wait)) return;
    }
}

bool LineKeeper::bringUp(FirstPass* first) {
    connectLine(*s_, l_);
    if (!bus_->Connected()) {
        lineState(UnitState::Lost);
        for (int n = 1; n <= anchors(); ++n) setState(n, AnchorState::Down);
        return false;
    }
    lineState(UnitState::Recovering);
    for (int n = 1; n <= anchors(); ++n) setState(n, AnchorState::SettingUp);
    if (first && first->beforeInit) first->beforeInit();
    initLine(s_, l_);
    const base::TimePoint now = base::Clock::now();
    {
        std::scoped_lock lk(s_->Lock, mu_);
        for (int n = 1; n <= anchors(); ++n) {
            auto sl = s_->slot(l_.name, n);
            const bool up = sl && (*sl)->device;
            setState(n, up ? AnchorState::Ready : AnchorState::Failed);
            Watch& w = watch_[std::size_t(n)];
            w = Watch{};
            w.upSince = now;
            w.bootsSeen = bus_->Stats(n).lateBoots.load(std::memory_order_relaxed);
            // An anchor that failed here is tried again after the first wait.
            if (!up) w.notBefore = now + retryDelay(s_->lineSettings, 0, 0);
        }
    }
    if (first && first->beforeConfig) first->beforeConfig();
    configLine(s_, l_, first == nullptr);
    lineState(UnitState::Online);
    // The set-ups are through by now: their stacks go at once, not at the first look.
    group_.reapEnded();
    return true;
}

std::optional<std::string> LineKeeper::keepWatch() {
    const LineSettings& ls = s_->lineSettings;
    auto lost = bus_->Lost();
    if (!lost) return bus_->LostCause();
    const base::TimePoint upAt = base::Clock::now();
    base::Chan<int>& booted = bus_->Stats().booted;
    for (;;) {
        std::optional<int> boot;
        int i = base::select({base::eventCase(stop_), base::eventCase(*lost), base::recvCase(booted, boot)},
                             base::Clock::now() + ls.healthPeriod);
        if (i == 0) return std::nullopt;
        if (i == 1) return bus_->LostCause();
        if (i == 2) {
            // Every anchor's count is looked at: the channel may have lost a wake-up.
            for (int n = 1; n <= anchors(); ++n) (void)checkBoot(n);
            continue;
        }
        // Ended set-ups, probes and recoveries give their stacks back.
        group_.reapEnded();
        const base::TimePoint now = base::Clock::now();
        // Does the line report at all? An anchor is only silent against
        // siblings that hear something.
        bool lineReports = false, reportedSinceUp = false;
        if (ls.silenceLimit > base::Duration::zero()) {
            const int64_t recent = steadyNs(now - ls.silenceLimit), up = steadyNs(upAt);
            for (int n = 1; n <= anchors(); ++n) {
                const int64_t last = bus_->Stats(n).lastReport.load(std::memory_order_relaxed);
                lineReports |= last > recent;
                reportedSinceUp |= last > up;
            }
            // A line that heard nodes and then went silent on every anchor at
            // once has lost its bridge in all but name (a bridge that
            // restarted behind UDP, say, and reset its anchors).
            if (reportedSinceUp && !lineReports && scanningAnchors() > 0)
                return fmt::format("no reports from any anchor for {:.1f} s",
                                   std::chrono::duration<double>(ls.silenceLimit).count());
        }
        for (int n = 1; n <= anchors(); ++n) check(n, now, lineReports);
    }
}

int LineKeeper::scanningAnchors() const {
    std::lock_guard lk(s_->Lock);
    int k = 0;
    for (int n = 1; n <= anchors(); ++n)
        if (auto sl = s_->slot(l_.name, n); sl && (*sl)->device && (*sl)->scanCancel) ++k;
    return k;
}

void LineKeeper::check(int n, base::TimePoint now, bool lineReports) {
    const LineSettings& ls = s_->lineSettings;
    ble::hci::socket::AnchorStats& st = bus_->Stats(n);
    bool up = false, scanning = false;
    {
        std::lock_guard lk(s_->Lock);
        if (auto sl = s_->slot(l_.name, n)) {
            up = (*sl)->device != nullptr;
            scanning = up && (*sl)->scanCancel;
        }
    }
    std::unique_lock lk(mu_);
    Watch& w = watch_[std::size_t(n)];
    if (w.busy) return;
    if (!up) {
        if (now >= w.notBefore) {
            lk.unlock();
            startRecovery(n, "not set up");
        }
        return;
    }
    lk.unlock();
    if (checkBoot(n)) return;
    lk.lock();
    if (w.busy) return;
    // Healthy for a long while: the next trouble starts the back-off afresh.
    if (now - w.upSince > ls.retryMax) w.failures = 0;
    if (!scanning)
        w.scanningSince = {};
    else if (w.scanningSince == base::TimePoint{})
        w.scanningSince = now;

    // Reports again since its last recovery: a later silence is news.
    if (w.silenceRecovery && st.lastReport.load(std::memory_order_relaxed) > steadyNs(w.upSince))
        w.silenceRecovery = w.silenceHeld = false;
    std::string reason;
    bool silence = false;
    if (const uint32_t run = st.timeoutRun.load(std::memory_order_relaxed);
        ls.timeoutLimit > 0 && run >= ls.timeoutLimit) {
        reason = fmt::format("{} commands got no reply", run);
    } else if (lineReports && scanning && now - w.scanningSince >= ls.silenceLimit) {
        const int64_t last = std::max(st.lastReport.load(std::memory_order_relaxed), steadyNs(w.scanningSince));
        const auto quiet = std::chrono::nanoseconds(steadyNs(now) - last);
        if (quiet >= ls.silenceLimit && !w.silenceRecovery) {
            reason = fmt::format("no reports for {:.1f} s while its line reports",
                                 std::chrono::duration<double>(quiet).count());
            silence = true;
        } else if (quiet >= ls.silenceLimit && !w.silenceHeld) {
            // A reset did not bring its reports back, and it answers: another
            // one would not either.
            w.silenceHeld = true;
            base::plog(fmt::format("{}: no reports since its recovery, though it answers: not recovered again "
                                   "until it reports",
                                   anchorLongID(l_.name, n)));
        }
    }
    if (!reason.empty()) {
        if (now < w.notBefore) return;
        lk.unlock();
        startRecovery(n, reason, silence);
        return;
    }
    if (ls.probeInterval > base::Duration::zero() && !w.probing && now - w.lastProbe >= ls.probeInterval) {
        w.probing = true;
        w.lastProbe = now;
        lk.unlock();
        startProbe(n);
    }
}

bool LineKeeper::checkBoot(int n) {
    const uint64_t boots = bus_->Stats(n).lateBoots.load(std::memory_order_relaxed);
    {
        std::lock_guard lk(mu_);
        Watch& w = watch_[std::size_t(n)];
        // A recovery under way sets the controller up anyway; one that ends
        // before the boot was seen leaves the count for the next look.
        if (w.busy || boots == w.bootsSeen) return false;
        w.bootsSeen = boots;
    }
    {
        std::lock_guard lk(s_->Lock);
        auto sl = s_->slot(l_.name, n);
        if (!sl || !(*sl)->device) return false;
    }
    // No back-off: a controller that booted has lost its settings and stays
    // unconfigured until it is set up again.
    base::plog(fmt::format("{}: its controller booted again (reset or replaced): setting it up again",
                           anchorLongID(l_.name, n)));
    startRecovery(n, "its controller booted again");
    return true;
}

void LineKeeper::startRecovery(int n, const std::string& reason, bool silence) {
    {
        std::lock_guard lk(mu_);
        Watch& w = watch_[std::size_t(n)];
        if (w.busy || stop_.isSet()) return;
        w.busy = true;
        w.silenceRecovery = silence;
        w.silenceHeld = false;
    }
    ble::hci::socket::AnchorStats& st = bus_->Stats(n);
    setState(n, AnchorState::Recovering);
    st.recoveries.fetch_add(1, std::memory_order_relaxed);
    st.timeoutRun.store(0, std::memory_order_relaxed);
    const std::string id = anchorLongID(l_.name, n);
    say(fmt::format("\n{}: recovering anchor: {}\n", id, reason), fmt::format("Anchor: {} recovering: {}\n", id, reason));
    spawn("recov " + id, [this, n] { recover(n); });
}

void LineKeeper::recover(int n) {
    const std::string id = anchorLongID(l_.name, n);
    takeDownAnchor(*s_, l_.name, n);
    std::string out;
    base::Error err = anchorSetup(s_, l_.name, n, out);
    // On a line of its own: the engine may have left one open.
    if (!out.empty()) base::out("\n" + out);
    bool up = false;
    {
        std::lock_guard lk(s_->Lock);
        auto sl = s_->slot(l_.name, n);
        up = sl && (*sl)->device;
    }
    if (up) restoreAnchor(s_, l_.name, n);
    setState(n, up ? AnchorState::Ready : AnchorState::Failed);
    if (!err)
        say(fmt::format("\n{}: anchor recovered\n", id), fmt::format("Anchor: {} recovered\n", id));
    else
        say(fmt::format("\n{}: anchor recovery failed: {}\n", id, err.text()),
            fmt::format("Anchor: {} recovery failed: {}\n", id, err.text()));

    const base::TimePoint now = base::Clock::now();
    std::lock_guard lk(mu_);
    Watch& w = watch_[std::size_t(n)];
    w.notBefore = now + retryDelay(s_->lineSettings, w.failures, std::uniform_real_distribution<double>(0, 1)(rng_));
    ++w.failures;
    w.upSince = now;
    w.scanningSince = {};
    w.busy = false;
}

void LineKeeper::startProbe(int n) {
    spawn("probe " + anchorLongID(l_.name, n), [this, n] {
        std::shared_ptr<ble::device::Device> dev;
        {
            std::lock_guard lk(s_->Lock);
            if (auto sl = s_->slot(l_.name, n)) dev = std::dynamic_pointer_cast<ble::device::Device>((*sl)->device);
        }
        // The answer does not matter; an attempt without one counts against
        // the anchor, and enough of them in a row recover it. One reply
        // time-out per probe, not the engine's retries: a deaf anchor is
        // seen after a few probes, not minutes.
        if (dev) {
            auto [ctx, stop] = base::withTimeout(base::Context::background(), dev->HCI->ReplyTimeout());
            (void)dev->HCI->Send(ctx, ble::hci::cmd::ReadBDADDR{});
        }
        std::lock_guard lk(mu_);
        watch_[std::size_t(n)].probing = false;
    });
}

void LineKeeper::takeDownAll() {
    for (int n = 1; n <= anchors(); ++n) {
        takeDownAnchor(*s_, l_.name, n);
        setState(n, AnchorState::Down);
    }
}

}  // namespace server
