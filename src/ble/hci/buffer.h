// ACL transmit buffers of one anchor: every ACL packet in flight occupies one
// until the controller reports it sent, so the controller is never handed
// more packets than it has room for.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/timedmutex.h"
#include "base/waiter.h"

namespace ble::hci {

class Client;

class Pool {
public:
    // `count` buffers (at least one) of `size` bytes each: size is the
    // controller's ACL data length plus the 5 header bytes.
    Pool(std::size_t size, std::size_t count);

    std::size_t size() const { return sz_; }
    std::size_t count() const { return cnt_; }
    // Buffers currently free.
    std::size_t available() const;

    // The frame lock: held by a writer for a whole frame, so that fragments
    // of different frames never interleave on the anchor.
    void LockPool() { frameMu_.lock(); }
    void UnlockPool() { frameMu_.unlock(); }
    base::TimedMutex& frameLock() { return frameMu_; }
    // The packet being built; only under the frame lock.
    std::vector<uint8_t>& scratch() { return scratch_; }

    // Wakes every waiting Get for good (the anchor's engine ended).
    void Close();

private:
    friend class Client;
    const std::size_t sz_, cnt_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::size_t free_;
    bool closed_ = false;
    base::TimedMutex frameMu_;
    std::vector<uint8_t> scratch_;
};

// One connection's share of its pool: the buffers the controller has not
// reported sent yet.
class Client {
public:
    explicit Client(std::shared_ptr<Pool> p) : p_(std::move(p)) {}
    ~Client() { End(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    enum class Got { Ok, Ended, Late };
    // Takes a free buffer, waiting while none is until `deadline` (none: no
    // end); Ended once the connection or the pool has ended, Late when the
    // deadline came first (the controller kept its buffers).
    Got Get(std::optional<base::TimePoint> deadline = std::nullopt);
    // Returns up to `n` of the oldest buffers recorded here.
    void Put(std::size_t n = 1);
    // Returns every recorded buffer.
    void PutAll();
    // The connection has ended: its buffers return, a waiting Get fails.
    void End();

    void LockPool() { p_->LockPool(); }
    void UnlockPool() { p_->UnlockPool(); }
    Pool& pool() { return *p_; }
    std::size_t outstanding() const;

private:
    const std::shared_ptr<Pool> p_;
    std::size_t sent_ = 0;  // under the pool's mutex
    bool ended_ = false;    // under the pool's mutex
};

std::shared_ptr<Pool> NewPool(std::size_t size, std::size_t count);
inline std::unique_ptr<Client> NewClient(std::shared_ptr<Pool> p) { return std::make_unique<Client>(std::move(p)); }

}  // namespace ble::hci
