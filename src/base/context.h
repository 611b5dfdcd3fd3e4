// Context: cancellation, deadline, a done event and keyed values for a
// waiting operation; cancelling a context cancels every context made from it.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/event.h"

namespace base {

using CancelFunc = std::function<void()>;

class Context {
public:
    // Never cancelled, no deadline, no values.
    static Context background();

    Event& done() const;
    bool isDone() const { return done().isSet(); }
    // ErrCanceled or ErrDeadline once done; success before.
    Error err() const;
    std::optional<TimePoint> deadline() const;

    // The value stored under `key` here or in an ancestor, or null.
    const std::any* value(std::string_view key) const;
    template <class T>
    const T* valueAs(std::string_view key) const {
        const std::any* a = value(key);
        return a ? std::any_cast<T>(a) : nullptr;
    }

    // Waits `d`; returns the context's error if it ended first.
    Error sleep(Duration d) const;

    struct State;

private:
    friend std::pair<Context, CancelFunc> withCancel(const Context&);
    friend std::pair<Context, CancelFunc> withDeadline(const Context&, TimePoint);
    friend Context withValue(const Context&, std::string, std::any);
    explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, TimePoint deadline);
inline std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration d) {
    return withDeadline(parent, Clock::now() + d);
}
Context withValue(const Context& parent, std::string key, std::any value);

}  // namespace base
