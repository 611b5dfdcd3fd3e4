// The ATT server of one connection where we are the peripheral: answers the
// peer's requests from an attribute database, one at a time in arrival
// order, runs the notify and indicate handlers of the peer's subscriptions,
// and ends them all with the link.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/event.h"
#include "base/tasks.h"
#include "ble/att/att.h"
#include "ble/att/conn.h"
#include "ble/att/db.h"
#include "ble/conn.h"
#include "ble/handler.h"

namespace ble::att {

// Pending prepared-write data a peer may queue before Execute Write: the
// longest value an attribute can have.
inline constexpr std::size_t kMaxPreparedData = 512;

struct Settings {
    // How long an indication waits for the peer's confirmation.
    base::Duration indicationTimeout = std::chrono::seconds(30);
};

class Server : public std::enable_shared_from_this<Server> {
    struct Private {
        explicit Private() = default;
    };
    friend base::Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<const DB>, std::shared_ptr<ble::Conn>,
                                                           Settings);

public:
    // Through NewServer only.
    Server(Private, std::shared_ptr<const DB> db, std::shared_ptr<ble::Conn> l2c, Settings s);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves the connection until its Read fails; returns once every task of
    // the server (receive task, subscription handlers) has ended. Once only.
    void Loop();

    // Send one notification or indication of the attribute at `valueHandle`,
    // the value cut to what the MTU carries. An indication waits for the
    // peer's confirmation; a link that ends meanwhile fails it at once.
    base::Result<std::size_t> notify(uint16_t valueHandle, std::span<const uint8_t> data);
    base::Result<std::size_t> indicate(uint16_t valueHandle, std::span<const uint8_t> data);

    // The configuration descriptor's side: start the handler of a new
    // subscription of the characteristic declared at `decl` on a task of its
    // own, or end it.
    void subscribe(bool indication, uint16_t decl, uint16_t valueHandle, std::shared_ptr<NotifyHandler> h,
                   const Request& req);
    void unsubscribe(bool indication, uint16_t decl);

    // The connection wrapper the handlers see.
    const std::shared_ptr<conn>& Conn() const { return conn_; }

private:
    using Handler = std::span<const uint8_t> (Server::*)(std::span<const uint8_t> req);
    enum class Len : uint8_t { AtLeast, Exactly, UUIDForm };
    struct Entry {
        Handler fn = nullptr;
        uint8_t len = 0;
        Len rule = Len::AtLeast;
        bool echoed = false;  // the response repeats the request: it must fit the MTU
    };
    static const std::array<Entry, 256>& dispatch();

    struct rxPDU {
        std::vector<uint8_t> buf;
        std::size_t len = 0;
    };
    void receive(base::Chan<std::vector<uint8_t>>& pool, base::Chan<rxPDU>& handover);
    void cleanup();

    std::span<const uint8_t> handleRequest(std::span<const uint8_t> req);
    std::span<const uint8_t> handleMTU(std::span<const uint8_t> req);
    std::span<const uint8_t> handleFindInfo(std::span<const uint8_t> req);
    std::span<const uint8_t> handleFindByTypeValue(std::span<const uint8_t> req);
    std::span<const uint8_t> handleReadByType(std::span<const uint8_t> req);
    std::span<const uint8_t> handleRead(std::span<const uint8_t> req);
    std::span<const uint8_t> handleReadBlob(std::span<const uint8_t> req);
    std::span<const uint8_t> handleReadByGroupType(std::span<const uint8_t> req);
    std::span<const uint8_t> handleWrite(std::span<const uint8_t> req);
    std::span<const uint8_t> handlePrepareWrite(std::span<const uint8_t> req);
    std::span<const uint8_t> handleExecuteWrite(std::span<const uint8_t> req);
    std::span<const uint8_t> handleWriteCommand(std::span<const uint8_t> req);

    std::span<const uint8_t> errorRsp(uint8_t op, uint16_t h, ATTError code);
    std::span<const uint8_t> readRsp(uint8_t rspOp, const attr& a, std::span<const uint8_t> req, std::size_t offset);
    // An attribute's value for a response: the static value, or what its
    // read handler wrote (at most `cap` bytes) in rspWriter_.
    struct value {
        ATTError status = ATTError::Success;
        std::span<const uint8_t> bytes;
    };
    value valueOf(const attr& a, std::span<const uint8_t> req, std::size_t cap);
    ATTError handleATT(const attr& a, std::span<const uint8_t> req, ResponseWriter& w);
    // After the response to Exchange MTU went out.
    void applyMTU();
    // A notification or indication buffer of the current size.
    std::optional<std::vector<uint8_t>> takeSendBuf(base::Chan<std::vector<uint8_t>>& ch);

    std::shared_ptr<ble::Conn> l2c_;
    std::shared_ptr<conn> conn_;
    const std::shared_ptr<const DB> db_;
    const int rxMTU_;
    const Settings settings_;

    // Main task only.
    std::vector<uint8_t> txBuf_;
    responseWriter rspWriter_;        // dynamic values for reads
    responseWriter noBufWriter_;      // writes
    responseWriter dummyRspWriter_;   // write commands
    const attr* prepareWriteRequestAttr_ = nullptr;
    std::vector<uint8_t> prepareWriteRequestData_;
    std::optional<int> newMTU_;

    // One buffer each; taking it serialises sending.
    base::Chan<std::vector<uint8_t>> chNotBuf_{1}, chIndBuf_{1};
    std::atomic<int> sendMTU_{kDefaultMTU};  // their size once the exchange is answered
    // Hand-over of a confirmation to the indication waiting for it. An
    // indication wants its confirmation from before it is written, so one
    // that comes back at once is not taken for spurious.
    std::mutex confirmMu_;
    bool confirmWanted_ = false;  // under confirmMu_
    base::Chan<bool> chConfirm_{1};
    // Set once the link's input ended.
    base::Event ended_;
    std::atomic<bool> looping_{false};
    // The receive task and the subscription handlers.
    base::TaskGroup tasks_{"att notify"};
};

// "invalid MTU": the connection's receive MTU lies outside 23..515.
base::Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<const DB> db, std::shared_ptr<ble::Conn> l2c,
                                                Settings s = {});

}  // namespace ble::att
