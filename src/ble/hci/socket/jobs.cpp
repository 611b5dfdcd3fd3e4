#include "ble/hci/socket/jobs.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

namespace ble::hci::socket {

namespace {
int makeEventFd() {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    return fd;
}
}  // namespace

ReaderJobs::ReaderJobs() : fd_(makeEventFd()) {}

ReaderJobs::~ReaderJobs() { ::close(fd_); }

bool ReaderJobs::post(std::function<void()> f) {
    if (reader_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        f();
        return true;
    }
    bool wake;
    {
        std::lock_guard lk(mu_);
        if (closed_) return false;
        q_.push_back(std::move(f));
        wake = q_.size() == 1;
        any_.store(true, std::memory_order_release);
    }
    // One wake-up per batch: the reader clears it before it takes the queue.
    if (wake) {
        const uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);
    }
    return true;
}

void ReaderJobs::clearWake() {
    uint64_t n;
    (void)!::read(fd_, &n, sizeof n);
}

void ReaderJobs::run() {
    if (!any_.load(std::memory_order_acquire)) return;
    // Cleared before the queue is taken: a job posted after it wakes the reader again.
    clearWake();
    {
        std::lock_guard lk(mu_);
        running_.swap(q_);
        any_.store(false, std::memory_order_relaxed);
    }
    for (auto& f : running_) f();
    running_.clear();
}

void ReaderJobs::close() {
    // Refused only once none is left: a post that fails tells its caller
    // that no job runs now or ever will, so what the reader owned is free.
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (q_.empty()) {
                closed_ = true;
                any_.store(false, std::memory_order_relaxed);
                // The thread ends soon, and its id may come again.
                reader_.store({}, std::memory_order_relaxed);
                return;
            }
            running_.swap(q_);
        }
        for (auto& f : running_) f();
        running_.clear();
    }
}

bool ReaderJobs::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

}  // namespace ble::hci::socket
