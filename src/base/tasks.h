// TaskGroup: threads that end by themselves, owned and joined. A finished
// thread is joined the next time a task starts, the rest when the group
// stops; stopping first tells the tasks to give up their waits.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/event.h"
#include "base/thread.h"

namespace base {

class TaskGroup {
public:
    TaskGroup() = default;
    ~TaskGroup() { stop(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Runs `f` on a thread of its own, called `name`; false (and `f` not run)
    // once stopped.
    bool spawn(std::function<void()> f, std::string_view name = {});
    // Set by stop(): a task's long waits watch it.
    Event& stopping() { return stopping_; }
    // Tells the tasks to stop and joins them. A task that stops its own group
    // is not joined by itself (it ends right after).
    void stop();
    // Tasks started and not yet ended.
    std::size_t running() const;

private:
    struct Task {
        Thread t;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap();  // under mu_

    mutable std::mutex mu_;
    std::list<Task> tasks_;
    Event stopping_;
};

}  // namespace base
