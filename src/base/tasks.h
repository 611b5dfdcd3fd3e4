// TaskGroup: threads that end by themselves, owned and joined. A finished
// thread is joined the next time a task starts, the rest when the group
// stops; stopping first tells the tasks to give up their waits.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/event.h"
#include "base/thread.h"

namespace base {

class TaskGroup {
public:
    // `name` is what the group's threads are called (see base::Thread).
    explicit TaskGroup(std::string_view name = {}) : name_(name) {}
    ~TaskGroup() { stop(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Runs `f` on a thread of its own; false (and `f` not run) once stopped.
    bool spawn(std::function<void()> f) { return spawn(name_, std::move(f)); }
    // The same, for a task with a name of its own.
    bool spawn(std::string_view name, std::function<void()> f);
    // Set by stop(): a task's long waits watch it.
    Event& stopping() { return stopping_; }
    // Tells the tasks to stop and joins them. A task that stops its own group
    // is not joined by itself (it ends right after).
    void stop();
    // Tasks started and not yet ended.
    std::size_t running() const;
    // Joins the tasks that have ended (their stacks go), as a start does.
    void reapEnded() {
        std::lock_guard lk(mu_);
        reap();
    }

private:
    struct Task {
        Thread t;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap();  // under mu_

    const std::string name_;
    mutable std::mutex mu_;
    std::list<Task> tasks_;
    Event stopping_;
};

}  // namespace base
