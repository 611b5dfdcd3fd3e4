// Chan<T>: a bounded queue between threads. Capacity 0 is a hand-over: a
// send returns only once a receiver has taken the value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "base/waiter.h"

namespace base {

enum class SendResult { Ok, Full, Closed, Timeout };

template <class T>
class Chan {
public:
    explicit Chan(std::size_t capacity = 0) : cap_(capacity) {}
    Chan(const Chan&) = delete;
    Chan& operator=(const Chan&) = delete;

    std::size_t capacity() const { return cap_; }

    std::size_t size() const {
        std::lock_guard lk(mu_);
        return q_.size();
    }

    bool closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }

    // Wakes every sender and receiver; values already queued can still be received.
    void close() {
        std::lock_guard lk(mu_);
        if (closed_) return;
        closed_ = true;
        notFull_.notify_all();
        notEmpty_.notify_all();
        taken_.notify_all();
        waiters_.fireAll();
    }

    // Blocks until the value is queued (or taken, for a hand-over); false when closed.
    bool send(T v) { return sendImpl(std::move(v), nullptr) == SendResult::Ok; }
    SendResult sendUntil(T v, TimePoint deadline) { return sendImpl(std::move(v), &deadline); }

    // Never blocks. A hand-over succeeds only when a receiver is waiting.
    // An rvalue is moved from only when the send succeeds.
    SendResult trySend(T&& v) { return tryPush(v); }
    SendResult trySend(const T& v) {
        T copy(v);
        return tryPush(copy);
    }

    // Blocks for a value; nullopt once closed and drained.
    std::optional<T> recv() { return recvImpl(nullptr); }
    std::optional<T> recvUntil(TimePoint deadline) { return recvImpl(&deadline); }

    std::optional<T> tryRecv() {
        std::lock_guard lk(mu_);
        return popLocked();
    }

    // select support: true when a receive would not block (value or closed).
    bool watch(Waiter* w) {
        std::lock_guard lk(mu_);
        waiters_.add(w);
        return !q_.empty() || closed_;
    }
    void unwatch(Waiter* w) {
        std::lock_guard lk(mu_);
        waiters_.remove(w);
    }
    // A select that watches for a receive counts as a waiting receiver, so
    // a non-blocking hand-over send can reach it.
    void selectWaiting(int delta) {
        std::lock_guard lk(mu_);
        recvWaiting_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(recvWaiting_) + delta);
    }
    bool closedAndEmpty() const {
        std::lock_guard lk(mu_);
        return closed_ && q_.empty();
    }

private:
    SendResult sendImpl(T&& v, const TimePoint* deadline) {
        std::unique_lock lk(mu_);
        if (cap_ == 0) {
            if (closed_) return SendResult::Closed;
            bool taken = false;
            q_.push_back(Item{std::move(v), &taken});
            notEmpty_.notify_one();
            waiters_.fireAll();
            auto takenOrClosed = [&] { return taken || closed_; };
            if (deadline)
                taken_.wait_until(lk, *deadline, takenOrClosed);
            else
                taken_.wait(lk, takenOrClosed);
            if (taken) return SendResult::Ok;
            // Not taken: withdraw the value so nobody receives it later.
            for (auto it = q_.begin(); it != q_.end(); ++it)
                if (it->taken == &taken) {
                    q_.erase(it);
                    break;
                }
            return closed_ ? SendResult::Closed : SendResult::Timeout;
        }
        auto roomOrClosed = [&] { return q_.size() < cap_ || closed_; };
        if (deadline) {
            if (!notFull_.wait_until(lk, *deadline, roomOrClosed)) return SendResult::Timeout;
        } else {
            notFull_.wait(lk, roomOrClosed);
        }
        if (closed_) return SendResult::Closed;
        q_.push_back(Item{std::move(v), nullptr});
        notEmpty_.notify_one();
        waiters_.fireAll();
        return SendResult::Ok;
    }

    SendResult tryPush(T& v) {
        std::unique_lock lk(mu_);
        if (closed_) return SendResult::Closed;
        // A hand-over needs a waiting receiver, which takes the value at once.
        if (cap_ == 0 ? recvWaiting_ <= q_.size() : q_.size() >= cap_) return SendResult::Full;
        q_.push_back(Item{std::move(v), nullptr});
        notEmpty_.notify_one();
        waiters_.fireAll();
        return SendResult::Ok;
    }

    std::optional<T> recvImpl(const TimePoint* deadline) {
        std::unique_lock lk(mu_);
        ++recvWaiting_;
        auto ready = [&] { return !q_.empty() || closed_; };
        bool got = true;
        if (deadline)
            got = notEmpty_.wait_until(lk, *deadline, ready);
        else
            notEmpty_.wait(lk, ready);
        --recvWaiting_;
        if (!got) return std::nullopt;
        return popLocked();
    }

    std::optional<T> popLocked() {
        if (q_.empty()) return std::nullopt;
        std::optional<T> v(std::move(q_.front().v));
        bool* taken = q_.front().taken;
        q_.pop_front();
        if (taken) {
            *taken = true;
            taken_.notify_all();
        } else {
            notFull_.notify_one();
        }
        return v;
    }

    struct Item {
        T v;
        bool* taken;  // hand-over: the sender's flag
    };

    const std::size_t cap_;
    mutable std::mutex mu_;
    std::condition_variable notFull_, notEmpty_, taken_;
    std::deque<Item> q_;
    bool closed_ = false;
    std::size_t recvWaiting_ = 0;
    WaiterList waiters_;
};

}  // namespace base
