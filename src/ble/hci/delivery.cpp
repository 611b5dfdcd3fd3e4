#include "ble/hci/delivery.h"

#include <deque>
#include <thread>

namespace ble::hci {

namespace {
thread_local bool onWorker = false;
}

class DeliveryWorker {
public:
    struct Item {
        std::shared_ptr<DeliveryAccount> acct;
        AdvHandler h;
        std::shared_ptr<ble::Advertisement> a;
        std::shared_ptr<socket::AnchorBus> bus;
        int id;
    };

    static DeliveryWorker& get() {
        // Never destroyed: handlers may still run while the process exits.
        static auto* w = new DeliveryWorker;
        return *w;
    }

    void push(Item it) {
        {
            std::lock_guard lk(mu_);
            q_.push_back(std::move(it));
        }
        cv_.notify_one();
    }

private:
    DeliveryWorker() { std::thread([this] { loop(); }).detach(); }

    void loop() {
        onWorker = true;
        std::deque<Item> batch;
        for (;;) {
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return !q_.empty(); });
                batch.swap(q_);
            }
            // Taken all at once: the readers do not contend for the lock per item.
            for (Item& it : batch) {
                it.acct->taken();
                it.h(it.a, it.bus, it.id);
                it.acct->finished();
                it = {};  // the advertisement goes now, not with the batch
            }
            batch.clear();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> q_;
};

bool DeliveryAccount::deliver(const AdvHandler& h, std::shared_ptr<ble::Advertisement> a,
                              std::shared_ptr<socket::AnchorBus> bus, int id, const std::function<void()>& onFull) {
    {
        std::unique_lock lk(mu_);
        if (!closed_ && waiting_ >= cap_) {
            onFull();
            held_ = true;
            cv_.wait(lk, [&] { return closed_ || waiting_ <= cap_ / 2; });
            held_ = false;
        }
        if (closed_) return false;
        ++waiting_;
        ++pending_;
    }
    // Items carry no pointer to their engine, so an engine may go while its
    // deliveries still run.
    DeliveryWorker::get().push({shared_from_this(), h, std::move(a), std::move(bus), id});
    return true;
}

std::size_t DeliveryAccount::waiting() const {
    std::lock_guard lk(mu_);
    return waiting_;
}

void DeliveryAccount::taken() {
    std::lock_guard lk(mu_);
    if (--waiting_ == cap_ / 2 && held_) cv_.notify_all();
}

void DeliveryAccount::finished() {
    std::lock_guard lk(mu_);
    if (--pending_ == 0 && closed_) cv_.notify_all();
}

void DeliveryAccount::close() {
    std::unique_lock lk(mu_);
    closed_ = true;
    cv_.notify_all();
    if (!onWorker) cv_.wait(lk, [&] { return pending_ == 0; });
}

}  // namespace ble::hci
