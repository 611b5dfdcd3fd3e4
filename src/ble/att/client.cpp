#include "ble/att/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/bytes.h"
#include "base/log.h"
#include "base/select.h"
#include "base/text.h"
#include "ble/att/conn.h"
#include "ble/error.h"

namespace ble::att {

namespace {

// Response opcode of each request opcode; 0 for none.
constexpr uint8_t rspOfReq(uint8_t req) {
    switch (req) {
        case 0x02: case 0x04: case 0x06: case 0x08: case 0x0A: case 0x0C:
        case 0x0E: case 0x10: case 0x12: case 0x16: case 0x18: case 0x1D:
            return static_cast<uint8_t>(req + 1);
        default:
            return 0;
    }
}

const std::shared_ptr<spdlog::logger>& log() {
    static const std::shared_ptr<spdlog::logger> l = base::logger("att");
    return l;
}

void logPDU(const char* key, std::span<const uint8_t> b) {
    if (log()->should_log(spdlog::level::debug)) log()->debug("client {}=\"{}\"", key, base::hexSpacedUpper(b));
}

// The ATT code of an Error Response, or success for any other response.
base::Error errorOf(std::span<const uint8_t> rsp) {
    if (rsp[0] != kErrorRsp) return {};
    if (rsp.size() != 5) return ErrInvalidResponse();
    return ble::Err(static_cast<ATTError>(rsp[4]));
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

const base::Error& ErrInvalidArgument() {
    static const base::Error& e = base::Error::sentinel("invalid argument");
    return e;
}

const base::Error& ErrInvalidResponse() {
    static const base::Error& e = base::Error::sentinel("invalid response");
    return e;
}

const base::Error& ErrSeqProtoTimeout() {
    static const base::Error& e = base::Error::sentinel("req timeout");
    return e;
}

// Holds the transmit buffer for one request and puts it back whatever the
// outcome. The wait for it is part of the request's time: a request stuck
// behind another (a link whose controller keeps its buffers) fails at its
// own deadline instead of waiting for the one before to give up.
class Client::TxLease {
public:
    TxLease(Client& c, base::TimePoint by) : c_(c), buf_(c.chTxBuf_.recvUntil(by)) {}
    ~TxLease() {
        if (buf_) (void)c_.chTxBuf_.trySend(std::move(*buf_));
    }
    TxLease(const TxLease&) = delete;
    TxLease& operator=(const TxLease&) = delete;

    explicit operator bool() const { return buf_.has_value(); }
    // Why no buffer came: the deadline, or the client is being destroyed.
    base::Error err() const {
        if (c_.chTxBuf_.closed()) return base::Error::wrap("ATT request failed", base::ErrClosed());
        return base::Error::wrap("ATT request timeout", ErrSeqProtoTimeout());
    }
    std::vector<uint8_t>& buf() { return *buf_; }
    uint8_t* data() { return buf_->data(); }

private:
    Client& c_;
    std::optional<std::vector<uint8_t>> buf_;
};

Client::Client(std::shared_ptr<ble::Conn> l2c, NotificationHandler* handler, base::Duration requestTimeout)
    : l2c_(std::move(l2c)), handler_(handler), timeout_(requestTimeout), work_(std::make_shared<WorkQueue>()) {
    int mtu = l2c_->TxMTU();
    if (mtu < kDefaultMTU) mtu = kDefaultMTU;
    (void)chTxBuf_.trySend(std::vector<uint8_t>(static_cast<std::size_t>(mtu)));
}

Client::~Client() {
    work_->stop = true;
    if (rx_.joinable()) {
        // Read only fails once the link is gone; closing it is the one way
        // to end the receive task.
        if (!ended_.isSet()) (void)l2c_->Close();
        rx_.join();
    }
    work_->q.close();
    chTxBuf_.close();  // frees a worker item that waits for the buffer
    if (worker_.joinable()) {
        if (worker_.isCurrent()) {
            // The last reference went away inside a notification handler: a
            // thread cannot join itself. The worker only holds the shared
            // work queue and returns as soon as the handler does, seeing stop.
            worker_.detach();
        } else {
            worker_.join();
        }
    }
}

std::shared_ptr<base::RateLimit> Client::Diag() const { return diagOf(*l2c_); }

void Client::Start() {
    if (rx_.joinable()) return;
    worker_ = base::Thread("att worker", [w = work_, this] { workerLoop(w, this); });
    rx_ = base::Thread("att client rx", [this] { Loop(); });
}

void Client::Loop() {
    base::Error err;
    for (;;) {
        auto r = l2c_->Read(rxBuf_);
        if (!r) {
            err = r.error();
            break;
        }
        std::span<const uint8_t> in(rxBuf_.data(), std::min(*r, rxBuf_.size()));
        logPDU("rsp", in);
        if (in.empty()) continue;
        std::vector<uint8_t> pdu(in.begin(), in.end());
        switch (pdu[0]) {
            case kMTUReq:
                if (work_->q.trySend(Work{Work::MTURequest, std::move(pdu)}) != base::SendResult::Ok && allowDiag())
                    log()->error("client req=\"can't enqueue incoming request.\"");
                break;
            case kNotification:
            case kIndication: {
                bool ind = pdu[0] == kIndication;
                if (work_->q.trySend(Work{Work::Notification, std::move(pdu)}) != base::SendResult::Ok &&
                    allowDiag())
                    log()->error("client req=\"can't enqueue incoming notification.\"");
                if (ind) {
                    static constexpr uint8_t cfm[] = {kConfirmation};
                    logPDU("req", cfm);
                    (void)l2c_->WriteBy(cfm, base::Clock::now() + timeout_);
                }
                break;
            }
            default:
                deliver(std::move(pdu));
        }
    }
    {
        std::lock_guard lk(errMu_);
        readErr_ = err;
    }
    ended_.set();
    work_->q.close();
    // A bearer that can read no more (its input overran or broke) is no use:
    // the link goes with it, and whoever waits on its end learns of it.
    if (!l2c_->Disconnected().isSet()) (void)l2c_->Close();
}

// Never waits: a response that no request waits for cannot be judged by a
// later request as its own answer, so it is dropped here.
void Client::deliver(std::vector<uint8_t> pdu) {
    std::lock_guard lk(rspMu_);
    if (!waiting_) {
        if (allowDiag()) log()->warn("client dropped=\"{}\" reason=\"no request waiting\"", base::hexSpacedUpper(pdu));
        return;
    }
    if (rspc_.trySend(std::move(pdu)) != base::SendResult::Ok && allowDiag())
        log()->warn("client dropped=\"{}\" reason=\"responses pile up\"", base::hexSpacedUpper(pdu));
}

void Client::workerLoop(std::shared_ptr<WorkQueue> wq, Client* c) {
    while (auto w = wq->q.recv()) {
        if (wq->stop) return;
        c->runWork(*w);
        // The handler may have destroyed the client: touch nothing of it.
        if (wq->stop) return;
    }
}

void Client::runWork(const Work& w) {
    if (w.kind == Work::MTURequest)
        answerMTURequest(w.data);
    else
        handler_->HandleNotification(w.data);
}

void Client::answerMTURequest(std::span<const uint8_t> pdu) {
    TxLease tx(*this, base::Clock::now() + timeout_);
    if (!tx) return;
    base::Error err;
    if (pdu.size() == 3 && base::le16(&pdu[1]) >= kDefaultMTU) {
        int peer = base::le16(&pdu[1]);
        int rx = l2c_->RxMTU();
        log()->debug("server requested an MTU change to TX:{} RX:{}", peer, rx);
        l2c_->SetTxMTU(peer);
        uint8_t* p = tx.data();
        p[0] = kMTURsp;
        put16(p + 1, static_cast<uint16_t>(rx));
        auto r = l2c_->WriteBy(std::span<const uint8_t>(p, 3), base::Clock::now() + timeout_);
        if (!r) err = r.error();
        if (tx.buf().size() != static_cast<std::size_t>(peer)) tx.buf() = std::vector<uint8_t>(peer);
    } else {
        const uint8_t rsp[] = {kErrorRsp, kMTUReq, 0x00, 0x00, static_cast<uint8_t>(ATTError::InvalidPDU)};
        auto r = l2c_->WriteBy(rsp, base::Clock::now() + timeout_);
        if (!r) err = r.error();
    }
    if (err && allowDiag()) log()->error("error sending MTU response: {}", err.text());
}

base::Result<std::vector<uint8_t>> Client::sendReq(std::span<const uint8_t> pdu, base::TimePoint deadline) {
    logPDU("req", pdu);
    {
        std::lock_guard lk(rspMu_);
        waiting_ = true;
    }
    struct StopWaiting {
        Client& c;
        ~StopWaiting() {
            std::lock_guard lk(c.rspMu_);
            c.waiting_ = false;
            while (auto late = c.rspc_.tryRecv())
                if (c.allowDiag()) log()->warn("client dropped=\"{}\" reason=\"request ended\"", base::hexSpacedUpper(*late));
        }
    } stopWaiting{*this};

    // No answer can be read any more: the request is not sent.
    if (ended_.isSet()) {
        std::lock_guard lk(errMu_);
        return base::Error::wrap("ATT request failed", readErr_);
    }
    // One time-out for the whole request, from the wait for the transmit
    // buffer on: sending it (a link whose controller keeps its buffers) and
    // its answer.
    if (auto w = l2c_->WriteBy(pdu, deadline); !w) {
        if (w.error().is(base::ErrDeadline())) return base::Error::wrap("ATT request timeout", ErrSeqProtoTimeout());
        return base::Error::wrap("send ATT request failed", w.error());
    }
    const uint8_t want = rspOfReq(pdu[0]);
    for (;;) {
        std::optional<std::vector<uint8_t>> rsp;
        int i = base::select({base::recvCase(rspc_, rsp), base::eventCase(ended_)}, deadline);
        if (i < 0) return base::Error::wrap("ATT request timeout", ErrSeqProtoTimeout());
        if (i == 1 || !rsp) {
            std::lock_guard lk(errMu_);
            return base::Error::wrap("ATT request failed", readErr_);
        }
        uint8_t op = (*rsp)[0];
        if (op == kErrorRsp || op == want) return std::move(*rsp);
        const uint8_t notSupported[] = {kErrorRsp, op, 0x00, 0x00,
                                        static_cast<uint8_t>(ATTError::RequestNotSupported)};
        logPDU("req", pdu);
        if (auto w = l2c_->WriteBy(notSupported, deadline); !w)
            return base::Error::wrap("unexpected ATT response received", w.error());
    }
}

base::Result<int> Client::ExchangeMTU(int rxMTU) {
    if (rxMTU < kDefaultMTU || rxMTU > kMaxMTU) return ErrInvalidArgument();
    const base::TimePoint by = base::Clock::now() + timeout_;
    TxLease tx(*this, by);
    if (!tx) return tx.err();
    l2c_->SetRxMTU(rxMTU);
    uint8_t* p = tx.data();
    p[0] = kMTUReq;
    put16(p + 1, static_cast<uint16_t>(rxMTU));
    auto rsp = sendReq(std::span<const uint8_t>(p, 3), by);
    if (!rsp) return rsp.error();
    if (auto e = errorOf(*rsp)) return e;
    if (rsp->size() != 3) return ErrInvalidResponse();
    int server = base::le16(&(*rsp)[1]);
    if (server < kDefaultMTU) {
        // A smaller buffer could not hold our own requests.
        log()->warn("client server_mtu={} used={}", server, kDefaultMTU);
        server = kDefaultMTU;
    }
    if (static_cast<std::size_t>(server) != tx.buf().size()) {
        l2c_->SetTxMTU(server);
        tx.buf() = std::vector<uint8_t>(static_cast<std::size_t>(server));
    }
    return server;
}

base::Result<Entries> Client::FindInformation(uint16_t start, uint16_t end) {
    if (start == 0 || end < start) return ErrInvalidArgument();
    const base::TimePoint by = base::Clock::now() + timeout_;
    TxLease tx(*this, by);
    if (!tx) return tx.err();
    uint8_t* p = tx.data();
    p[0] = kFindInfoReq;
    put16(p + 1, start);
    put16(p + 3, end);
    auto rsp = sendReq(std::span<const uint8_t>(p, 5), by);
    if (!rsp) return rsp.error();
    if (auto e = errorOf(*rsp)) return e;
    auto& b = *rsp;
    if (b.size() < 6) return ErrInvalidResponse();
    int format = b[1];
    std::size_t n = b.size() - 2;
    if ((format == 1 && n % 4 != 0) || (format == 2 && n % 18 != 0)) return ErrInvalidResponse();
    b.erase(b.begin(), b.begin() + 2);
    return Entries{format, std::move(b)};
}

base::Result<Entries> Client::ReadByType(uint16_t start, uint16_t end, const UUID& type) {
    return readByType(kReadByTypeReq, start, end, type);
}

base::Result<Entries> Client::ReadByGroupType(uint16_t start, uint16_t end, const UUID& type) {
    return readByType(kReadByGroupReq, start, end, type);
}

base::Result<Entries> Client::readByType(uint8_t op, uint16_t start, uint16_t end, const UUID& type) {
    if (end < start || (type.Len() != 2 && type.Len() != 16)) return ErrInvalidArgument();
    const base::TimePoint by = base::Clock::now() + timeout_;
    TxLease tx(*this, by);
    if (!tx) return tx.err();
    uint8_t* p = tx.data();
    p[0] = op;
    put16(p + 1, start);
    put16(p + 3, end);
    std::copy(type.Bytes().begin(), type.Bytes().end(), p + 5);
    auto rsp = sendReq(std::span<const uint8_t>(p, 5 + type.Len()), by);
    if (!rsp) return rsp.error();
    if (auto e = errorOf(*rsp)) return e;
    auto& b = *rsp;
    if (b.size() < 4 || b[1] == 0 || (b.size() - 2) % b[1] != 0) return ErrInvalidResponse();
    int len = b[1];
    b.erase(b.begin(), b.begin() + 2);
    return Entries{len, std::move(b)};
}

base::Result<std::vector<uint8_t>> Client::Read(uint16_t handle) {
    const base::TimePoint by = base::Clock::now() + timeout_;
    TxLease tx(*this, by);
    if (!tx) return tx.err();
    uint8_t* p = tx.data();
    p[0] = kReadReq;
    put16(p + 1, handle);
    auto rsp = sendReq(std::span<const uint8_t>(p, 3), by);
    if (!rsp) return rsp.error();
    if (auto e = errorOf(*rsp)) return e;
    rsp->erase(rsp->begin());
    return std::move(*rsp);
}

base::Result<std::vector<uint8_t>> Client::ReadBlob(uint16_t handle, uint16_t offset) {
    const base::TimePoint by = base::Clock::now() + timeout_;
    TxLease tx(*this, by);
    if (!tx) return tx.err();
    uint8_t* p = tx.data();
    p[0] = kReadBlobReq;
    put16(p + 1, handle);
    put16(p + 3, offset);
    auto rsp = sendReq(std::span<const uint8_t>(p, 5), by);
    if (!rsp) return rsp.error();
    if (auto e = errorOf(*rsp)) return e;
    rsp->erase(rsp->begin());
    return std::move(*rsp);
}

base::Error Client::Write(uint16_t handle, std::span<const uint8_t> value) {
    return write(kWriteReq, handle, value);
}

base::Error Client::WriteCommand(uint16_t handle, std::span<const uint8_t> value) {
    return write(kWriteCmd, handle, value);
}

base::Error Client::write(uint8_t op, uint16_t handle, std::span<const uint8_t> value) {
    if (value.size() + 3 > static_cast<std::size_t>(l2c_->TxMTU())) return ErrInvalidArgument();
    const base::TimePoint by = base::Clock::now() + timeout_;
    TxLease tx(*this, by);
    if (!tx) return tx.err();
    // The peer may have changed the MTU while we waited for the buffer.
    if (value.size() + 3 > tx.buf().size()) return ErrInvalidArgument();
    uint8_t* p = tx.data();
    p[0] = op;
    put16(p + 1, handle);
    std::copy(value.begin(), value.end(), p + 3);
    std::span<const uint8_t> pdu(p, 3 + value.size());
    if (op == kWriteCmd) {
        logPDU("req", pdu);
        auto w = l2c_->WriteBy(pdu, by);
        return w ? base::Error{} : w.error();
    }
    auto rsp = sendReq(pdu, by);
    if (!rsp) return rsp.error();
    return errorOf(*rsp);
}

base::Error Client::PrepareWrite(uint16_t handle, uint16_t offset, std::span<const uint8_t> part) {
    if (part.size() + 5 > static_cast<std::size_t>(l2c_->TxMTU())) return ErrInvalidArgument();
    const base::TimePoint by = base::Clock::now() + timeout_;
    TxLease tx(*this, by);
    if (!tx) return tx.err();
    if (part.size() + 5 > tx.buf().size()) return ErrInvalidArgument();
    uint8_t* p = tx.data();
    p[0] = kPrepareWriteReq;
    put16(p + 1, handle);
    put16(p + 3, offset);
    std::copy(part.begin(), part.end(), p + 5);
    std::span<const uint8_t> pdu(p, 5 + part.size());
    auto rsp = sendReq(pdu, by);
    if (!rsp) return rsp.error();
    if (auto e = errorOf(*rsp)) return e;
    // The peer echoes what it queued: anything else would be written wrong.
    if (!std::equal(rsp->begin() + 1, rsp->end(), pdu.begin() + 1, pdu.end())) return ErrInvalidResponse();
    return {};
}

base::Error Client::ExecuteWrite(bool commit) {
    const base::TimePoint by = base::Clock::now() + timeout_;
    TxLease tx(*this, by);
    if (!tx) return tx.err();
    uint8_t* p = tx.data();
    p[0] = kExecuteWriteReq;
    p[1] = commit ? 0x01 : 0x00;
    auto rsp = sendReq(std::span<const uint8_t>(p, 2), by);
    if (!rsp) return rsp.error();
    if (auto e = errorOf(*rsp)) return e;
    if (rsp->size() != 1) return ErrInvalidResponse();
    return {};
}

}  // namespace ble::att
