// Error values: empty means success; an error has a text, may wrap a cause,
// may be a sentinel (compared by identity) and may carry a typed code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

// A typed code that came from a peer or a controller (HCI status, ATT error).
// `domain` tells the kinds apart; compare with the domain constants of the
// module that defines it.
struct ErrorCode {
    std::string_view domain;
    int value = 0;
    bool operator==(const ErrorCode&) const = default;
};

class Error {
public:
    Error() = default;  // success
    explicit Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), {}, {}, {}})) {
        node_->full = node_->own;
    }
    Error(std::string text, ErrorCode code) : Error(std::move(text)) { node_->code = code; }

    // "text: cause". A success cause yields a plain error with `text`.
    static Error wrap(std::string_view text, const Error& cause) {
        Error e{std::string(text)};
        if (cause) {
            e.node_->cause = cause.node_;
            e.node_->full = std::string(text) + ": " + cause.text();
        }
        return e;
    }

    // A sentinel that lives until the process ends: threads still running while
    // static objects are destroyed at exit may copy or compare it.
    static const Error& sentinel(std::string text) { return *new Error(std::move(text)); }

    explicit operator bool() const { return node_ != nullptr; }
    bool ok() const { return node_ == nullptr; }

    // Full text, causes included; empty for success.
    const std::string& text() const {
        static const std::string& empty = *new std::string;  // outlives exit, like sentinels
        return node_ ? node_->full : empty;
    }

    // True when `sentinel` is this error or one of its causes (by identity).
    bool is(const Error& sentinel) const {
        if (!sentinel.node_) return !node_;
        for (const Node* n = node_.get(); n; n = n->cause.get())
            if (n == sentinel.node_.get()) return true;
        return false;
    }

    // The first typed code along the chain.
    std::optional<ErrorCode> code() const {
        for (const Node* n = node_.get(); n; n = n->cause.get())
            if (n->code) return n->code;
        return std::nullopt;
    }
    std::optional<int> code(std::string_view domain) const {
        for (const Node* n = node_.get(); n; n = n->cause.get())
            if (n->code && n->code->domain == domain) return n->code->value;
        return std::nullopt;
    }

    Error cause() const {
        Error e;
        if (node_) e.node_ = node_->cause;
        return e;
    }

private:
    struct Node {
        std::string own;
        std::string full;
        std::shared_ptr<Node> cause;
        std::optional<ErrorCode> code;
    };
    std::shared_ptr<Node> node_;
};

// Common sentinels.
const Error& ErrClosed();    // "closed pipe"
const Error& ErrEOF();       // "EOF"
const Error& ErrCanceled();  // "context canceled"
const Error& ErrDeadline();  // "context deadline exceeded"

// Result<T>: a value or an error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T v) : v_(std::move(v)) {}
    Result(Error e) : v_(std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    Error error() const { return ok() ? Error{} : std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

}  // namespace base
