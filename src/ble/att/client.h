// The ATT client of one connection where we are the central: one request
// at a time, a receive task that sorts what the peer sends, and a worker
// that delivers notifications and answers the peer's MTU request.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include "base/thread.h"
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/event.h"
#include "base/ratelimit.h"
#include "base/thread.h"
#include "ble/att/att.h"
#include "ble/conn.h"
#include "ble/uuid.h"

namespace ble::att {

const base::Error& ErrInvalidArgument();  // "invalid argument"
const base::Error& ErrInvalidResponse();  // "invalid response"
const base::Error& ErrSeqProtoTimeout();  // "req timeout"

inline constexpr std::size_t kWorkQueueCap = 16;

// Receives whole Handle Value Notification and Indication PDUs, on the
// worker task, one at a time, in arrival order.
class NotificationHandler {
public:
    virtual ~NotificationHandler() = default;
    virtual void HandleNotification(std::span<const uint8_t> pdu) = 0;
};

// A response cut after its fixed header: a format or entry length and the
// entries.
struct Entries {
    int length = 0;  // Find Information: the format; Read By (Group) Type: the entry length
    std::vector<uint8_t> data;
};

class Client {
public:
    // `handler` must outlive the client. Nothing runs until Start.
    Client(std::shared_ptr<ble::Conn> l2c, NotificationHandler* handler,
           base::Duration requestTimeout = std::chrono::seconds(30));
    // Closes the connection when it is still open, then joins both tasks.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts the receive task and the worker.
    void Start();

    base::Result<int> ExchangeMTU(int rxMTU);
    base::Result<Entries> FindInformation(uint16_t start, uint16_t end);
    base::Result<Entries> ReadByType(uint16_t start, uint16_t end, const UUID& type);
    base::Result<std::vector<uint8_t>> Read(uint16_t handle);
    base::Result<std::vector<uint8_t>> ReadBlob(uint16_t handle, uint16_t offset);
    base::Result<Entries> ReadByGroupType(uint16_t start, uint16_t end, const UUID& type);
    base::Error Write(uint16_t handle, std::span<const uint8_t> value);
    base::Error WriteCommand(uint16_t handle, std::span<const uint8_t> value);
    // Queues `part` at `offset` on the peer; an answer that does not echo
    // the part exactly is ErrInvalidResponse (the caller cancels the queue).
    base::Error PrepareWrite(uint16_t handle, uint16_t offset, std::span<const uint8_t> part);
    // Writes (commit) or drops the peer's queue of prepared parts.
    base::Error ExecuteWrite(bool commit);

    // The budget for diagnostics about what the peer sends (see diagOf).
    std::shared_ptr<base::RateLimit> Diag() const;

private:
    struct Work {
        enum Kind : uint8_t { Notification, MTURequest } kind;
        std::vector<uint8_t> data;
    };
    // Outlives the client when the worker had to be detached (see ~Client).
    struct WorkQueue {
        base::Chan<Work> q{kWorkQueueCap};
        std::atomic<bool> stop{false};
    };
    class TxLease;

    void Loop();
    static void workerLoop(std::shared_ptr<WorkQueue> wq, Client* c);
    void runWork(const Work& w);
    void answerMTURequest(std::span<const uint8_t> pdu);
    void deliver(std::vector<uint8_t> pdu);

    // Sends the request and waits for its answer until `deadline`.
    base::Result<std::vector<uint8_t>> sendReq(std::span<const uint8_t> pdu, base::TimePoint deadline);
    base::Result<Entries> readByType(uint8_t op, uint16_t start, uint16_t end, const UUID& type);
    base::Error write(uint8_t op, uint16_t handle, std::span<const uint8_t> value);

    bool allowDiag() const { return Diag()->allow(); }

    std::shared_ptr<ble::Conn> l2c_;
    NotificationHandler* handler_;
    const base::Duration timeout_;

    // Responses reach a request only while it waits (waiting_ under rspMu_);
    // a few may queue while it judges the one before.
    std::mutex rspMu_;
    bool waiting_ = false;
    base::Chan<std::vector<uint8_t>> rspc_{4};

    std::array<uint8_t, kMaxMTU> rxBuf_{};
    // The single transmit buffer; taking it serialises requests.
    base::Chan<std::vector<uint8_t>> chTxBuf_{1};

    // Set once Read failed; readErr_ is written before.
    base::Event ended_;
    std::mutex errMu_;
    base::Error readErr_;

    std::shared_ptr<WorkQueue> work_;
    base::Thread rx_;
    base::Thread worker_;
};

}  // namespace ble::att
