// Worker: one owned thread that runs queued jobs in order. Posting never
// waits, so a thread that must not block (a packet reader) can hand work
// off; the thread is joined when the worker is destroyed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/thread.h"

namespace base {

class Worker {
public:
    // The thread starts with the first job: an owner that never posts (an
    // anchor that only scans) costs no thread.
    // `name` is what its thread is called (see base::Thread).
    explicit Worker(std::size_t capacity, std::string_view name = {})
        : q_(std::make_shared<Chan<std::function<void()>>>(capacity)), name_(name) {}
    ~Worker() { stop(); }
    // Names the thread to come; one already running keeps its name.
    void setName(std::string_view name) {
        std::lock_guard lk(mu_);
        if (!t_.joinable()) name_ = name;
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // False when the queue is full or the worker stopped; the job is dropped.
    bool post(std::function<void()> job) {
        std::lock_guard lk(mu_);
        if (q_->trySend(std::move(job)) != SendResult::Ok) return false;
        if (!t_.joinable())
            t_ = Thread(name_, [q = q_] {
                while (auto job = q->recv()) (*job)();
            });
        return true;
    }

    // Runs the jobs already queued, then joins the thread.
    void stop() {
        {
            // After this no post starts a thread: t_ is left alone.
            std::lock_guard lk(mu_);
            q_->close();
        }
        if (!t_.joinable()) return;
        // The last owner may let go inside a job: that job cannot join its own
        // thread. The jobs still queued belong to the owner that is going
        // away, so they are dropped; the thread then ends by itself (it shares
        // the queue, so nothing it touches is freed under it).
        if (t_.isCurrent()) {
            while (q_->tryRecv()) {
            }
            t_.detach();
        } else
            t_.join();
    }

private:
    std::shared_ptr<Chan<std::function<void()>>> q_;
    std::mutex mu_;  // post, stop and setName; guards t_ until the queue is closed
    std::string name_;  // under mu_
    Thread t_;
};

}  // namespace base
