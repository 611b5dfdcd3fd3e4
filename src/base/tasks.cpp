#include "base/tasks.h"

namespace base {

void TaskGroup::reap() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->done->load()) {
            it->t.join();
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
}

bool TaskGroup::spawn(std::function<void()> f, std::string_view name) {
    std::lock_guard lk(mu_);
    if (stopping_.isSet()) return false;
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({Thread(name, [f = std::move(f), done] {
                          f();
                          done->store(true);
                      }),
                      done});
    return true;
}

void TaskGroup::stop() {
    stopping_.set();
    std::list<Task> all;
    {
        std::lock_guard lk(mu_);
        all.swap(tasks_);
    }
    for (Task& t : all) {
        if (t.t.isCurrent())
            t.t.detach();
        else
            t.t.join();
    }
}

std::size_t TaskGroup::running() const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const Task& t : tasks_) n += !t.done->load();
    return n;
}

}  // namespace base
