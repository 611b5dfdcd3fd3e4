// Batch: the span of a thread's work on one batch of input. A callee may put
// part of its work off to the batch's end, so that what costs a lock or a
// wake-up per item is paid once per batch. Without a batch on the thread the
// callee does the work at once.
#pragma once

#include <cstddef>
#include <vector>

namespace base {

class Batch {
public:
    using Flush = void (*)(void* ctx);

    Batch() : outer_(current_) { current_ = this; }
    ~Batch() {
        flush();
        current_ = outer_;
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // The innermost batch open on this thread, or null.
    static Batch* current() { return current_; }

    // Calls `f(ctx)` at the next flush; the same pair is registered once.
    void defer(Flush f, void* ctx) {
        for (const auto& d : deferred_)
            if (d.f == f && d.ctx == ctx) return;
        deferred_.push_back({f, ctx});
    }

    // Runs the deferred work in the order it was registered.
    void flush() {
        for (std::size_t i = 0; i < deferred_.size(); ++i) deferred_[i].f(deferred_[i].ctx);
        deferred_.clear();
    }

private:
    struct Deferred {
        Flush f;
        void* ctx;
    };
    static inline thread_local Batch* current_ = nullptr;
    Batch* outer_;
    std::vector<Deferred> deferred_;
};

}  // namespace base
