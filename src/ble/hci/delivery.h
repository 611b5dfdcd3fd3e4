// The delivery worker: one task for the whole process that calls the
// advertisement handlers of every engine, in the order the reports arrived.
//
// A worker per engine woke once per report per anchor; the shared one stays
// busy under load and takes reports as they come. The gateway's handler runs
// one advertisement at a time under its scan lock anyway, so nothing that
// could run side by side is serialised by it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "ble/advertisement.h"

namespace ble::hci {

// One engine's share of the worker: how many of its deliveries wait and how
// many are not finished yet.
class DeliveryAccount : public std::enable_shared_from_this<DeliveryAccount> {
public:
    // At most `cap` deliveries wait; a full account takes more once half
    // of them ran, so that a caller held at the cap does not wake for every
    // single delivery.
    explicit DeliveryAccount(std::size_t cap) : cap_(cap) {}

    // Queues a call of `h`. While the account is full, calls `onFull` and
    // waits for room. False once closed.
    bool deliver(const AdvHandler& h, std::shared_ptr<ble::Advertisement> a, std::shared_ptr<socket::AnchorBus> bus,
                 int id, const std::function<void()>& onFull);
    std::size_t waiting() const;
    // Refuses further deliveries and waits until the queued ones ran, unless
    // called from a handler, which would wait for itself.
    void close();

private:
    friend class DeliveryWorker;
    void taken();
    void finished();

    mutable std::mutex mu_;
    std::condition_variable cv_;
    const std::size_t cap_;
    std::size_t waiting_ = 0, pending_ = 0;
    bool held_ = false;  // a caller waits for room
    bool closed_ = false;
};

}  // namespace ble::hci
