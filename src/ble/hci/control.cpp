// Deferred work of connection events, on the engine's worker: answers to
// peers' frames, and the control list (links to end, advertising state).
#include "ble/hci/hci.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/log.h"

namespace ble::hci {

namespace {
constexpr uint8_t kReasonRemoteUserTerminated = 0x13;
}  // namespace

bool HCI::enqueue(std::function<void(HCI&)> f) {
    // Control jobs go first: the job that runs them may be behind this one.
    return worker_.post([this, f = std::move(f)] {
        runControl();
        f(*this);
    });
}

bool HCI::post(std::function<void(HCI&)> f) {
    if (enqueue(std::move(f))) return true;
    if (diag_ && diag_->allow()) logger()->error("deferred command dropped: work queue full");
    return false;
}

bool HCI::postAnswer(std::function<void(HCI&)> f) {
    if (answersQueued_.fetch_add(1) < kFloodJobs && enqueue([f = std::move(f)](HCI& h) {
            h.answersQueued_.fetch_sub(1);
            f(h);
        }))
        return true;
    answersQueued_.fetch_sub(1);
    stats_->jobDrops.fetch_add(1, std::memory_order_relaxed);
    if (diag_ && diag_->allow()) logger()->error("deferred command dropped: work queue full");
    return false;
}

bool HCI::onReader(std::function<void(HCI&)> f) {
    if (!tapQueue_) return false;
    return tapQueue_->post([w = weak_from_this(), f = std::move(f)] {
        if (auto h = w.lock()) f(*h);
    });
}

void HCI::closeLater(uint16_t handle) {
    {
        std::lock_guard lk(muConns_);
        ctlClose_.insert(handle);
    }
    wakeControl();
}

void HCI::advertisingLater(bool on) {
    {
        std::lock_guard lk(muConns_);
        ctlAdv_ = on;
    }
    wakeControl();
}

void HCI::wakeControl() {
    {
        std::lock_guard lk(muConns_);
        if (ctlWoken_) return;
        ctlWoken_ = true;
    }
    // A full queue holds jobs that each run the list first: it is not lost.
    if (worker_.post([this] { runControl(); })) return;
    std::lock_guard lk(muConns_);
    ctlWoken_ = false;
}

void HCI::runControl() {
    for (;;) {
        std::optional<uint16_t> handle;
        std::optional<bool> adv;
        {
            std::lock_guard lk(muConns_);
            if (!ctlClose_.empty()) {
                handle = *ctlClose_.begin();
                ctlClose_.erase(ctlClose_.begin());
            } else if (ctlAdv_) {
                adv = std::exchange(ctlAdv_, std::nullopt);
            } else {
                ctlWoken_ = false;
                return;
            }
        }
        if (handle)
            (void)Send(cmd::Disconnect{.ConnectionHandle = *handle, .Reason = kReasonRemoteUserTerminated});
        else if (*adv)
            (void)Send(params().advEnable);  // as stored now: the owner may have stopped it since
        else
            (void)Send(cmd::LESetAdvertiseEnable{.AdvertisingEnable = 0});
    }
}

}  // namespace ble::hci
