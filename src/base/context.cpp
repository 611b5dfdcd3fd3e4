#include "base/context.h"

#include <vector>

#include "base/timer.h"

namespace base {

struct Context::State {
    // Cancellation part; value-only contexts share their parent's.
    struct Cancel {
        Event done;
        std::mutex mu;
        Error err;
        std::optional<TimePoint> deadline;
        std::vector<std::weak_ptr<Cancel>> children;
        std::size_t pruneAt = 8;
        TimerId timer = 0;
    };
    std::shared_ptr<Cancel> cancel;
    std::shared_ptr<State> parent;
    std::string key;
    std::any value;
};

namespace {

using Cancel = Context::State::Cancel;

void cancelTree(const std::shared_ptr<Cancel>& c, const Error& why) {
    std::vector<std::weak_ptr<Cancel>> children;
    TimerId timer = 0;
    {
        std::lock_guard lk(c->mu);
        if (c->err) return;
        c->err = why;
        children.swap(c->children);
        timer = c->timer;
    }
    if (timer) cancelTimer(timer);
    c->done.set();
    for (auto& w : children)
        if (auto ch = w.lock()) cancelTree(ch, why);
}

std::shared_ptr<Cancel> attach(const std::shared_ptr<Cancel>& parent) {
    auto c = std::make_shared<Cancel>();
    std::unique_lock lk(parent->mu);
    if (parent->err) {
        Error why = parent->err;
        lk.unlock();
        cancelTree(c, why);
        return c;
    }
    c->deadline = parent->deadline;
    if (parent->children.size() >= parent->pruneAt) {
        std::erase_if(parent->children, [](auto& w) { return w.expired(); });
        parent->pruneAt = std::max<std::size_t>(8, parent->children.size() * 2);
    }
    parent->children.push_back(c);
    return c;
}

}  // namespace

Context Context::background() {
    static const std::shared_ptr<State> bg = [] {
        auto s = std::make_shared<State>();
        s->cancel = std::make_shared<Cancel>();
        return s;
    }();
    return Context(bg);
}

Event& Context::done() const { return s_->cancel->done; }

Error Context::err() const {
    std::lock_guard lk(s_->cancel->mu);
    return s_->cancel->err;
}

std::optional<TimePoint> Context::deadline() const {
    std::lock_guard lk(s_->cancel->mu);
    return s_->cancel->deadline;
}

const std::any* Context::value(std::string_view key) const {
    for (const State* s = s_.get(); s; s = s->parent.get())
        if (s->value.has_value() && s->key == key) return &s->value;
    return nullptr;
}

Error Context::sleep(Duration d) const {
    if (done().waitFor(d)) return err();
    return {};
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
    auto s = std::make_shared<Context::State>();
    s->parent = parent.s_;
    s->cancel = attach(parent.s_->cancel);
    std::weak_ptr<Cancel> weak = s->cancel;
    return {Context(s), [weak] {
                if (auto c = weak.lock()) cancelTree(c, ErrCanceled());
            }};
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, TimePoint deadline) {
    auto [ctx, cancel] = withCancel(parent);
    auto c = ctx.s_->cancel;
    {
        std::lock_guard lk(c->mu);
        if (c->err) return {ctx, cancel};
        if (c->deadline && *c->deadline <= deadline) return {ctx, cancel};
        c->deadline = deadline;
    }
    std::weak_ptr<Cancel> weak = c;
    TimerId id = runAt(deadline, [weak] {
        if (auto cc = weak.lock()) cancelTree(cc, ErrDeadline());
    });
    bool already = false;
    {
        std::lock_guard lk(c->mu);
        if (c->err)
            already = true;
        else
            c->timer = id;
    }
    if (already) cancelTimer(id);
    return {ctx, cancel};
}

Context withValue(const Context& parent, std::string key, std::any value) {
    auto s = std::make_shared<Context::State>();
    s->parent = parent.s_;
    s->cancel = parent.s_->cancel;
    s->key = std::move(key);
    s->value = std::move(value);
    return Context(s);
}

}  // namespace base
