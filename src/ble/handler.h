// How a served attribute produces and consumes values: handler interfaces,
// the request a handler sees, the response writer and the notifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ble/error.h"

namespace ble {

class Conn;

class Request {
public:
    virtual ~Request() = default;
    virtual std::shared_ptr<ble::Conn> Conn() const = 0;
    virtual std::span<const uint8_t> Data() const = 0;  // written bytes
    virtual int Offset() const = 0;                     // Read Blob offset
};

class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    virtual base::Result<std::size_t> Write(std::span<const uint8_t> b) = 0;
    virtual std::size_t Len() const = 0;
    virtual std::size_t Cap() const = 0;
    virtual ATTError Status() const = 0;
    virtual void SetStatus(ATTError status) = 0;
};

class Notifier {
public:
    virtual ~Notifier() = default;
    // Sends one notification or indication.
    virtual base::Result<std::size_t> Write(std::span<const uint8_t> b) = 0;
    // Done once the subscription ends.
    virtual base::Context Context() const = 0;
    virtual base::Error Close() = 0;
    virtual int Cap() const = 0;
};

class ReadHandler {
public:
    virtual ~ReadHandler() = default;
    virtual void ServeRead(const Request& req, ResponseWriter& rsp) = 0;
};

class WriteHandler {
public:
    virtual ~WriteHandler() = default;
    virtual void ServeWrite(const Request& req, ResponseWriter& rsp) = 0;
};

// Runs on a task of its own while the peer keeps the subscription.
class NotifyHandler {
public:
    virtual ~NotifyHandler() = default;
    virtual void ServeNotify(const Request& req, Notifier& n) = 0;
};

// Plain functions as handlers.
class ReadHandlerFunc final : public ReadHandler {
public:
    using Fn = std::function<void(const Request&, ResponseWriter&)>;
    explicit ReadHandlerFunc(Fn f) : f_(std::move(f)) {}
    void ServeRead(const Request& req, ResponseWriter& rsp) override { f_(req, rsp); }

private:
    Fn f_;
};

class WriteHandlerFunc final : public WriteHandler {
public:
    using Fn = std::function<void(const Request&, ResponseWriter&)>;
    explicit WriteHandlerFunc(Fn f) : f_(std::move(f)) {}
    void ServeWrite(const Request& req, ResponseWriter& rsp) override { f_(req, rsp); }

private:
    Fn f_;
};

class NotifyHandlerFunc final : public NotifyHandler {
public:
    using Fn = std::function<void(const Request&, Notifier&)>;
    explicit NotifyHandlerFunc(Fn f) : f_(std::move(f)) {}
    void ServeNotify(const Request& req, Notifier& n) override { f_(req, n); }

private:
    Fn f_;
};

// Receives the value of one notification or indication (no opcode, no handle).
using NotificationHandler = std::function<void(std::span<const uint8_t>)>;

// The stack's request: the connection, the written bytes, the read offset.
class request final : public Request {
public:
    request(std::shared_ptr<ble::Conn> conn, std::vector<uint8_t> data, int offset)
        : conn_(std::move(conn)), data_(std::move(data)), offset_(offset) {}
    std::shared_ptr<ble::Conn> Conn() const override { return conn_; }
    std::span<const uint8_t> Data() const override { return data_; }
    int Offset() const override { return offset_; }

private:
    std::shared_ptr<ble::Conn> conn_;
    std::vector<uint8_t> data_;
    int offset_;
};

// "short write": the bytes do not fit in the room left.
const base::Error& ErrShortWrite();

// The stack's response writer: a buffer of fixed capacity, or none (then
// every Write is refused with "request not supported").
class responseWriter final : public ResponseWriter {
public:
    responseWriter() = default;  // no buffer
    explicit responseWriter(std::size_t cap) : hasBuf_(true), cap_(cap) { buf_.reserve(cap); }

    base::Result<std::size_t> Write(std::span<const uint8_t> b) override;
    std::size_t Len() const override { return buf_.size(); }
    std::size_t Cap() const override { return hasBuf_ ? cap_ : 0; }
    ATTError Status() const override { return status_; }
    void SetStatus(ATTError status) override { status_ = status; }

    std::span<const uint8_t> Bytes() const { return buf_; }
    // Empty again, with room for `cap` bytes and status 0; allocates only
    // when `cap` exceeds what the writer held before, so a server can reuse
    // one writer for every read.
    void Reset(std::size_t cap) {
        hasBuf_ = true;
        cap_ = cap;
        buf_.clear();
        buf_.reserve(cap);
        status_ = ATTError::Success;
    }

private:
    bool hasBuf_ = false;
    std::size_t cap_ = 0;
    std::vector<uint8_t> buf_;
    ATTError status_ = ATTError::Success;
};

using SendFunc = std::function<base::Result<std::size_t>(std::span<const uint8_t>)>;

// The stack's notifier: Write goes to `send`; Close ends the context, and
// may run any time, from any thread, more than once.
class notifier final : public Notifier {
public:
    explicit notifier(SendFunc send, int maxlen = 0);
    base::Result<std::size_t> Write(std::span<const uint8_t> b) override { return send_(b); }
    base::Context Context() const override { return ctx_; }
    base::Error Close() override {
        cancel_();
        return {};
    }
    int Cap() const override { return maxlen_; }

private:
    base::Context ctx_;
    int maxlen_;
    base::CancelFunc cancel_;
    SendFunc send_;
};

std::shared_ptr<Notifier> NewNotifier(SendFunc send);

}  // namespace ble
