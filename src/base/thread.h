// Thread: a std::thread whose stack goes back to the system when it ends.
// The C library keeps an ended thread's stack for later threads, with the
// pages it touched (some 12 KiB); a gateway that starts a short-lived thread
// per anchor (set-up, probe, radio start, an engine's end) would keep a
// stack's worth per anchor for good. This one maps its own stack and unmaps
// it once joined; a detached one is joined by the next detached one to end
// (or at once, when it had ended before it was detached).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string_view>

namespace base {

class Thread {
public:
    Thread() = default;
    // Starts `f` as a thread called `name` (what `top -H`, a debugger and a
    // core dump show; cut to 15 bytes); throws std::system_error when no
    // thread can be made. `stack`: at least this many bytes of stack.
    Thread(std::string_view name, std::function<void()> f, std::size_t stack = 0);
    explicit Thread(std::function<void()> f) : Thread({}, std::move(f)) {}
    Thread(Thread&& o) noexcept : st_(o.st_) { o.st_ = nullptr; }
    Thread& operator=(Thread&& o) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // A thread still joinable is detached.
    ~Thread() { detach(); }

    bool joinable() const { return st_ != nullptr; }
    // Whether this is the calling thread.
    bool isCurrent() const;
    void join();
    // The thread runs on; its stack goes once it and the next detached one ended.
    void detach();

    struct State;

private:
    State* st_ = nullptr;
};

// Runs `f` on a detached Thread called `name`.
void spawnDetached(std::string_view name, std::function<void()> f);
inline void spawnDetached(std::function<void()> f) { spawnDetached({}, std::move(f)); }

}  // namespace base
