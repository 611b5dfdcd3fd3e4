// Jobs for a line's reader: the one thread that handles every packet of the
// line's anchors also owns the state those packets change, so others hand it
// small jobs instead of taking a lock. The reader runs them between reads,
// and before it handles a read's packets: a job posted before a command was
// written has run by the time that command's reply is handled. A job must
// never wait (the reader serves the whole line).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ble::hci::socket {

class ReaderJobs {
public:
    ReaderJobs();
    ~ReaderJobs();
    ReaderJobs(const ReaderJobs&) = delete;
    ReaderJobs& operator=(const ReaderJobs&) = delete;

    // Queues `f` for the reader and wakes it; false once the reader has
    // ended and every job it took has run (the job is dropped; what the
    // reader owned passes to whoever the owner's design names). On the
    // reader itself (a handler it calls) `f` runs at once: a caller there
    // that waited for its job would wait for itself.
    bool post(std::function<void()> f);
    // The calling thread is the reader from now on.
    void bind() { reader_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
    // The reader's side: runs what is queued, in the order it came.
    void run();
    // The reader has ended: runs what is left, and refuses further jobs.
    void close();
    bool closed() const;
    // Readable while jobs wait: the reader polls it beside its socket.
    int fd() const { return fd_; }

private:
    void clearWake();

    const int fd_;
    mutable std::mutex mu_;
    std::vector<std::function<void()>> q_;  // under mu_
    bool closed_ = false;                   // under mu_
    std::atomic<bool> any_{false};
    std::atomic<std::thread::id> reader_{};
    std::vector<std::function<void()>> running_;  // the reader's
};

}  // namespace ble::hci::socket
