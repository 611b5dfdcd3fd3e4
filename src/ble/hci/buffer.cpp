#include "ble/hci/buffer.h"

#include <algorithm>

namespace ble::hci {

Pool::Pool(std::size_t size, std::size_t count) : sz_(size), cnt_(std::max<std::size_t>(count, 1)), free_(cnt_) {
    scratch_.reserve(sz_);
}

std::size_t Pool::available() const {
    std::lock_guard lk(mu_);
    return free_;
}

void Pool::Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
}

Client::Got Client::Get(std::optional<base::TimePoint> deadline) {
    std::unique_lock lk(p_->mu_);
    auto ready = [&] { return p_->free_ > 0 || ended_ || p_->closed_; };
    if (!deadline)
        p_->cv_.wait(lk, ready);
    else if (!p_->cv_.wait_until(lk, *deadline, ready))
        return Got::Late;
    if (ended_ || p_->closed_) return Got::Ended;
    --p_->free_;
    ++sent_;
    return Got::Ok;
}

void Client::Put(std::size_t n) {
    std::lock_guard lk(p_->mu_);
    n = std::min(n, sent_);
    if (n == 0) return;
    sent_ -= n;
    p_->free_ += n;
    p_->cv_.notify_all();
}

void Client::PutAll() { Put(SIZE_MAX); }

void Client::End() {
    std::lock_guard lk(p_->mu_);
    ended_ = true;
    p_->free_ += sent_;
    sent_ = 0;
    p_->cv_.notify_all();
}

std::size_t Client::outstanding() const {
    std::lock_guard lk(p_->mu_);
    return sent_;
}

std::shared_ptr<Pool> NewPool(std::size_t size, std::size_t count) { return std::make_shared<Pool>(size, count); }

}  // namespace ble::hci
