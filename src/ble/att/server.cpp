#include "ble/att/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/bytes.h"
#include "base/log.h"
#include "base/ratelimit.h"
#include "base/text.h"
#include "ble/att/client.h"
#include "ble/const.h"
#include "ble/error.h"

namespace ble::att {

namespace {

// The static local is set up once, on the first call, even when several tasks arrive together.
const std::shared_ptr<spdlog::logger>& log() {
    static const std::shared_ptr<spdlog::logger> l = base::logger("att");
    return l;
}

// Lets callers skip building hex dumps that nobody would see.
bool debugOn() { return log()->should_log(spdlog::level::debug); }

// Low byte first, the byte order of ATT: 0x0102 is stored as 02 01.
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// What a handler of the server's own requests sees; the data stays in the
// server's buffers for the call, so nothing is copied.
class spanRequest final : public Request {
public:
    // Valid for the duration of one handler call, because both the connection pointer and the data
    // are borrowed. Whoever needs the request later must copy it, as subscribe does.
    spanRequest(const std::shared_ptr<conn>& c, std::span<const uint8_t> data, int offset)
        : c_(c), data_(data), offset_(offset) {}
    std::shared_ptr<ble::Conn> Conn() const override { return c_; }
    std::span<const uint8_t> Data() const override { return data_; }
    int Offset() const override { return offset_; }

private:
    const std::shared_ptr<conn>& c_;
    std::span<const uint8_t> data_;
    int offset_;
};

// The size test comes first, so std::equal cannot run past the end of a shorter `b`.
bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

std::shared_ptr<base::RateLimit> diagOf(const ble::Conn& c) {
    if (auto d = c.Diag()) return d;
    static const std::shared_ptr<base::RateLimit> shared = std::make_shared<base::RateLimit>("att");
    return shared;
}

// Checks what the constructor relies on: it dereferences the link at once, and the receive MTU
// becomes the size of the receive buffers.
base::Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<const DB> db, std::shared_ptr<ble::Conn> l2c,
                                                Settings s) {
    if (!db || !l2c) return base::Error("no database or connection");
    const int mtu = l2c->RxMTU();
    if (mtu < kDefaultMTU || mtu > kMaxMTU) return base::Error("invalid MTU");
    auto srv = std::make_shared<Server>(Server::Private{}, std::move(db), std::move(l2c), s);
    // Done here because the shared_ptr to the server does not exist until the constructor has
    // returned.
    srv->conn_->svr = srv;
    return srv;
}

// l2c_ is declared before rxMTU_, so it is already initialised when RxMTU is called through it.
// Sending starts at the default MTU whatever the link can receive; a larger size needs an MTU
// exchange. The two send channels get their single buffer here, without which the first notify or
// indicate would wait for one.
Server::Server(Private, std::shared_ptr<const DB> db, std::shared_ptr<ble::Conn> l2c, Settings s)
    : l2c_(std::move(l2c)), db_(std::move(db)), rxMTU_(l2c_->RxMTU()), settings_(s), txBuf_(kDefaultMTU) {
    // The accepting side keeps the peer's configurations in the link's
    // context, where handlers can find them too.
    std::shared_ptr<CCCTable> cccs;
    if (auto t = l2c_->Context().valueAs<std::shared_ptr<CCCTable>>(ContextKeyCCC); t && *t) cccs = *t;
    if (!cccs) cccs = std::make_shared<CCCTable>();
    conn_ = std::make_shared<conn>(l2c_, std::move(cccs));
    rspWriter_.Reset(txBuf_.size());
    (void)chNotBuf_.trySend(std::vector<uint8_t>(kDefaultMTU));
    (void)chIndBuf_.trySend(std::vector<uint8_t>(kDefaultMTU));
}

// Covers a server that is destroyed without Loop having run: its tasks are stopped while the
// members still exist.
Server::~Server() { tasks_.stop(); }

// One entry for each value of the opcode byte, so the lookup needs no range check; opcodes not set
// here keep a null handler. Lengths count the whole PDU: Read Blob is 1 opcode + 2 handle + 2
// offset = 5.
const std::array<Server::Entry, 256>& Server::dispatch() {
    static const std::array<Entry, 256> table = [] {
        std::array<Entry, 256> t{};
        t[kMTUReq] = {&Server::handleMTU, 3, Len::Exactly};
        t[kFindInfoReq] = {&Server::handleFindInfo, 5, Len::Exactly};
        t[kFindByTypeValueReq] = {&Server::handleFindByTypeValue, 7, Len::AtLeast};
        // UUIDForm allows two lengths: 1 + 2 + 2 and then a UUID of 2 or 16 bytes, so 7 or 21.
        t[kReadByTypeReq] = {&Server::handleReadByType, 7, Len::UUIDForm};
        t[kReadReq] = {&Server::handleRead, 3, Len::Exactly};
        t[kReadBlobReq] = {&Server::handleReadBlob, 5, Len::Exactly};
        t[kReadByGroupReq] = {&Server::handleReadByGroupType, 7, Len::UUIDForm};
        t[kWriteReq] = {&Server::handleWrite, 3, Len::AtLeast};
        t[kPrepareWriteReq] = {&Server::handlePrepareWrite, 5, Len::AtLeast, true};
        t[kExecuteWriteReq] = {&Server::handleExecuteWrite, 2, Len::AtLeast};
        t[kWriteCmd] = {&Server::handleWriteCommand, 4, Len::AtLeast};
        return t;
    }();
    return table;
}

void Server::Loop() {
    if (looping_.exchange(true)) return;
    // Two receive buffers: the next request is read while one is answered.
    base::Chan<std::vector<uint8_t>> pool(2);
    for (int i = 0; i < 2; ++i) (void)pool.trySend(std::vector<uint8_t>(std::size_t(rxMTU_)));
    base::Chan<rxPDU> handover(0);
    if (tasks_.spawn("att server rx", [&] { receive(pool, handover); })) {
        while (auto pdu = handover.recv()) {
            auto rsp = handleRequest(std::span<const uint8_t>(pdu->buf.data(), pdu->len));
            if (!rsp.empty()) (void)l2c_->Write(rsp);
            if (newMTU_) applyMTU();
            (void)pool.trySend(std::move(pdu->buf));
        }
    }
    cleanup();
    // The receive task has ended; the handlers end with their notifiers.
    tasks_.stop();
}

void Server::receive(base::Chan<std::vector<uint8_t>>& pool, base::Chan<rxPDU>& handover) {
    std::optional<std::vector<uint8_t>> buf = pool.recv();
    while (buf) {
        auto r = l2c_->Read(*buf);
        if (!r || *r == 0) break;
        if ((*buf)[0] == kConfirmation) {
            bool taken;
            {
                std::lock_guard lk(confirmMu_);
                taken = confirmWanted_ && chConfirm_.trySend(true) == base::SendResult::Ok;
                if (taken) confirmWanted_ = false;
            }
            if (!taken && conn_->Diag()->allow()) log()->error("server received a spurious confirmation");
            continue;
        }
        if (!handover.send(rxPDU{std::move(*buf), std::min(*r, std::size_t(rxMTU_))})) break;
        buf = pool.recv();
    }
    ended_.set();
    handover.close();
    chConfirm_.close();  // an indication waiting for its confirmation fails now
    (void)l2c_->Close();
}

// Logs the configurations still switched on but leaves them in their table, then closes the
// notifiers of both kinds. Clearing a table drops just its own references: a running handler holds
// its notifier itself.
void Server::cleanup() {
    for (const auto& [h, v] : *conn_->cccs)
        if (v != 0) log()->info("cleanup ccc=0x{:02X}", v);
    for (auto* t : {&conn_->in, &conn_->nn}) {
        for (auto& [h, n] : *t) (void)n->Close();
        t->clear();
    }
}

// Needs at least one byte in `req`, which receive ensures. An empty result means that nothing is
// to be sent.
std::span<const uint8_t> Server::handleRequest(std::span<const uint8_t> req) {
    const bool dbg = debugOn();
    if (dbg) log()->debug("server req=\"{}\"", base::hexSpacedUpper(req));
    const uint8_t op = req[0];
    const Entry& e = dispatch()[op];
    std::span<const uint8_t> rsp;
    bool lenOK = false;
    switch (e.rule) {
        case Len::AtLeast: lenOK = req.size() >= e.len; break;
        case Len::Exactly: lenOK = req.size() == e.len; break;
        // The 14 is the difference between a 16-byte and a 2-byte UUID.
        case Len::UUIDForm: lenOK = req.size() == e.len || req.size() == e.len + 14u; break;
    }
    // With txBuf_ at 23 bytes, a Prepare Write may carry 23 - 5 = 18 bytes of data; a longer one
    // could not be echoed and is refused as an invalid PDU.
    if (e.echoed && req.size() > txBuf_.size()) lenOK = false;
    // The handler is tested first because an unset entry has the rule "at least 0" and so passes
    // the length check. A Write Command of bad length is dropped silently, since commands have no
    // response.
    if (!e.fn)
        rsp = errorRsp(op, 0, ATTError::RequestNotSupported);
    else if (!lenOK)
        rsp = op == kWriteCmd ? std::span<const uint8_t>() : errorRsp(op, 0, ATTError::InvalidPDU);
    else
        rsp = (this->*e.fn)(req);
    if (dbg) log()->debug("server rsp=\"{}\"", base::hexSpacedUpper(rsp));
    return rsp;
}

// Layout: error opcode, opcode of the failed request, handle in two bytes, code. The 5 bytes fit
// because txBuf_ is never smaller than the default MTU. Anything already built in txBuf_ is
// overwritten.
std::span<const uint8_t> Server::errorRsp(uint8_t op, uint16_t h, ATTError code) {
    uint8_t* p = txBuf_.data();
    p[0] = kErrorRsp;
    p[1] = op;
    put16(p + 2, h);
    p[4] = uint8_t(code);
    return {p, 5};
}

// The peer's value sizes what we send, while the response tells it rxMTU_, which stays as it was.
// Values under the default are refused, so the buffer sizes derived from it leave room for the
// fixed headers.
std::span<const uint8_t> Server::handleMTU(std::span<const uint8_t> req) {
    const int mtu = base::le16(&req[1]);
    if (mtu < kDefaultMTU) return errorRsp(req[0], 0, ATTError::InvalidPDU);
    l2c_->SetTxMTU(mtu);
    // Notifications take the new size before the peer can hear of it: once it
    // has the response, none of the old size may follow.
    sendMTU_.store(mtu);
    txBuf_[0] = kMTURsp;
    put16(&txBuf_[1], uint16_t(rxMTU_));
    // Just noted here, as the response being returned still lies in txBuf_; Loop applies the size
    // after writing it.
    if (std::size_t(mtu) != txBuf_.size()) newMTU_ = mtu;
    return {txBuf_.data(), 3};
}

// Needs newMTU_ to be set, which Loop checks. Replaces txBuf_ and so invalidates any span into it.
void Server::applyMTU() {
    const std::size_t n = std::size_t(*newMTU_);
    newMTU_.reset();
    txBuf_ = std::vector<uint8_t>(n);
    rspWriter_.Reset(n);
    // The notification and indication buffers take the new size when next
    // taken: one in progress finishes with what it has, and the requests
    // never wait for it (an indication may wait for a confirmation that
    // only a later read can bring). Their size was set with the response.
}

// Waits while another sender has the buffer, and gives nothing when the channel is closed. The
// buffer is replaced here if an MTU exchange happened since its last use.
std::optional<std::vector<uint8_t>> Server::takeSendBuf(base::Chan<std::vector<uint8_t>>& ch) {
    auto b = ch.recv();
    if (b && b->size() != std::size_t(sendMTU_.load())) *b = std::vector<uint8_t>(std::size_t(sendMTU_.load()));
    return b;
}

// Lists handle and type pairs. With an MTU of 23 there is room for 21 bytes: five pairs with
// 16-bit types (20 bytes) or one with a 128-bit type (18 bytes).
std::span<const uint8_t> Server::handleFindInfo(std::span<const uint8_t> req) {
    const uint16_t start = base::le16(&req[1]), end = base::le16(&req[3]);
    if (start == 0 || end < start) return errorRsp(req[0], start, ATTError::InvalidHandle);
    const std::size_t room = txBuf_.size() - 2;
    std::size_t p = 2;
    uint8_t format = 0;
    for (const attr& a : db_->subrange(start, end)) {
        const std::size_t tl = a.typ.Len();
        // The first attribute fixes the format, because one response has a single entry size. A
        // type of another length ends the list, and the peer asks again from the next handle.
        if (!format) format = tl == 16 ? 2 : 1;
        if (tl != (format == 1 ? 2u : 16u) || (p - 2) + 2 + tl > room) break;
        put16(&txBuf_[p], a.h);
        std::copy(a.typ.Bytes().begin(), a.typ.Bytes().end(), &txBuf_[p + 2]);
        p += 2 + tl;
    }
    // Also when the first attribute's type has neither form (32-bit): an
    // empty list is no answer.
    if (p == 2) return errorRsp(req[0], start, ATTError::AttributeNotFound);
    txBuf_[0] = kFindInfoRsp;
    txBuf_[1] = format;
    return {txBuf_.data(), p};
}

// Returns handle ranges of attributes whose 16-bit type and whole value match. A request of
// exactly 7 bytes has an empty value and matches attributes with an empty static value. An MTU of
// 23 leaves 22 bytes, so at most five ranges of 4.
std::span<const uint8_t> Server::handleFindByTypeValue(std::span<const uint8_t> req) {
    const uint16_t start = base::le16(&req[1]), end = base::le16(&req[3]);
    if (start == 0 || end < start) return errorRsp(req[0], start, ATTError::InvalidHandle);
    const auto type = req.subspan(5, 2);
    const auto want = req.subspan(7);
    const std::size_t room = txBuf_.size() - 1;
    std::size_t p = 1;
    for (const attr& a : db_->subrange(start, end)) {
        if (a.typ.Len() != 2 || !sameBytes(a.typ.Bytes(), type)) continue;
        // A value only its handler knows cannot be compared.
        if (!a.isStatic()) return errorRsp(req[0], start, ATTError::InvalidHandle);
        if (!sameBytes(*a.v, want)) continue;
        if ((p - 1) + 4 > room) break;
        put16(&txBuf_[p], a.h);
        put16(&txBuf_[p + 2], a.endh);
        p += 4;
    }
    if (p == 1) return errorRsp(req[0], start, ATTError::AttributeNotFound);
    txBuf_[0] = kFindByTypeValueRsp;
    return {txBuf_.data(), p};
}

// Static values come back whole, regardless of `cap`. Dynamic ones lie in rspWriter_ and last
// until its next Reset, so callers copy them into txBuf_ before asking for another.
Server::value Server::valueOf(const attr& a, std::span<const uint8_t> req, std::size_t cap) {
    if (a.isStatic()) return {ATTError::Success, *a.v};
    rspWriter_.Reset(cap);
    const ATTError st = handleATT(a, req, rspWriter_);
    if (st != ATTError::Success) return {st, {}};
    return {st, rspWriter_.Bytes()};
}

std::span<const uint8_t> Server::handleReadByType(std::span<const uint8_t> req) {
    const uint16_t start = base::le16(&req[1]), end = base::le16(&req[3]);
    if (start == 0 || end < start) return errorRsp(req[0], start, ATTError::InvalidHandle);
    // Needs no check here: the UUIDForm rule left 2 or 16 bytes.
    const UUID type = UUID::fromBytesUnchecked(req.subspan(5));
    const std::size_t room = txBuf_.size() - 2;
    std::size_t p = 2, entry = 0;
    for (const attr& a : db_->subrange(start, end)) {
        if (a.typ != type) continue;
        const value v = valueOf(a, req, txBuf_.size() - 2);
        if (v.status != ATTError::Success) {
            // With entries already collected, the failure just ends the list. The peer meets the
            // error itself when it asks again from that handle.
            if (entry) break;
            return errorRsp(req[0], start, v.status);
        }
        const std::size_t natural = v.bytes.size() + 2;
        // The first match sets the entry size, capped at 255 because the response holds it in one
        // byte. At an MTU of 23, a 30-byte value gives min(32, 255, 21) = 21, so its first 19
        // bytes are sent. Matches of another size end the list.
        if (!entry)
            entry = std::min({natural, std::size_t(255), room});
        else if (natural != entry)
            break;
        // Whole entries only: with 5-byte values an entry is 7 bytes, and three fill the 21 bytes
        // of room.
        if (room - (p - 2) < entry) break;
        put16(&txBuf_[p], a.h);
        std::copy_n(v.bytes.begin(), entry - 2, &txBuf_[p + 2]);
        p += entry;
    }
    if (!entry) return errorRsp(req[0], start, ATTError::AttributeNotFound);
    txBuf_[0] = kReadByTypeRsp;
    txBuf_[1] = uint8_t(entry);
    return {txBuf_.data(), p};
}

// Shared by Read and Read Blob. A 50-byte static value at an MTU of 23 takes three requests: 22
// bytes at offset 0, 22 at offset 22, and 6 at offset 44.
std::span<const uint8_t> Server::readRsp(uint8_t rspOp, const attr& a, std::span<const uint8_t> req,
                                         std::size_t offset) {
    const std::size_t room = txBuf_.size() - 1;
    std::span<const uint8_t> b;
    if (a.isStatic()) {
        // An offset equal to the size is valid and gives an empty part, which tells the peer that
        // the value has ended.
        if (offset > a.v->size()) return errorRsp(req[0], a.h, ATTError::InvalidOffset);
        b = std::span<const uint8_t>(*a.v).subspan(offset);
    } else {
        // The result is not cut by `offset` here: the read handler receives the offset through its
        // request and must apply it itself.
        const value v = valueOf(a, req, room);
        if (v.status != ATTError::Success) return errorRsp(req[0], a.h, v.status);
        b = v.bytes;
    }
    // A longer value goes in parts: the peer reads on with Read Blob.
    const std::size_t n = std::min(b.size(), room);
    txBuf_[0] = rspOp;
    std::copy_n(b.begin(), n, &txBuf_[1]);
    return {txBuf_.data(), 1 + n};
}

std::span<const uint8_t> Server::handleRead(std::span<const uint8_t> req) {
    const uint16_t h = base::le16(&req[1]);
    const attr* a = db_->at(h);
    if (!a) return errorRsp(req[0], h, ATTError::InvalidHandle);
    return readRsp(kReadRsp, *a, req, 0);
}

std::span<const uint8_t> Server::handleReadBlob(std::span<const uint8_t> req) {
    const uint16_t h = base::le16(&req[1]);
    const attr* a = db_->at(h);
    if (!a) return errorRsp(req[0], h, ATTError::InvalidHandle);
    return readRsp(kReadBlobRsp, *a, req, base::le16(&req[3]));
}

// Like handleReadByType, but entries also carry the end handle, and a failing value fails the
// whole request. handleATT has no case for this opcode, so a dynamic attribute of the requested
// type yields RequestNotSupported; groups are listed from static values.
std::span<const uint8_t> Server::handleReadByGroupType(std::span<const uint8_t> req) {
    const uint16_t start = base::le16(&req[1]), end = base::le16(&req[3]);
    if (start == 0 || end < start) return errorRsp(req[0], start, ATTError::InvalidHandle);
    const UUID type = UUID::fromBytesUnchecked(req.subspan(5));
    const std::size_t room = txBuf_.size() - 2;
    std::size_t p = 2, entry = 0;
    for (const attr& a : db_->subrange(start, end)) {
        if (a.typ != type) continue;
        const std::size_t left = room - (p - 2);
        const value v = valueOf(a, req, left >= 4 ? left - 4 : 0);
        if (v.status != ATTError::Success) return errorRsp(req[0], start, v.status);
        const std::size_t natural = v.bytes.size() + 4;
        if (!entry)
            entry = std::min({natural, std::size_t(255), room});
        else if (natural != entry)
            break;
        // A 2-byte service UUID makes entries of 6 bytes; three use 18 of 21 bytes, and the 3 left
        // end the list.
        if (left < entry) break;
        put16(&txBuf_[p], a.h);
        put16(&txBuf_[p + 2], a.endh);
        std::copy_n(v.bytes.begin(), entry - 4, &txBuf_[p + 4]);
        p += entry;
    }
    if (!entry) return errorRsp(req[0], start, ATTError::AttributeNotFound);
    txBuf_[0] = kReadByGroupRsp;
    txBuf_[1] = uint8_t(entry);
    return {txBuf_.data(), p};
}

// The handler runs before the response is built, so the status it sets can still turn the answer
// into an error.
std::span<const uint8_t> Server::handleWrite(std::span<const uint8_t> req) {
    const uint16_t h = base::le16(&req[1]);
    const attr* a = db_->at(h);
    if (!a) return errorRsp(req[0], h, ATTError::InvalidHandle);
    if (ATTError st = handleATT(*a, req, noBufWriter_); st != ATTError::Success) return errorRsp(req[0], h, st);
    txBuf_[0] = kWriteRsp;
    return {txBuf_.data(), 1};
}

std::span<const uint8_t> Server::handlePrepareWrite(std::span<const uint8_t> req) {
    const uint16_t h = base::le16(&req[1]);
    if (debugOn()) log()->debug("handlePrepareWriteRequest -> r.AttributeHandle={}", h);
    const attr* a = db_->at(h);
    if (!a) return errorRsp(req[0], h, ATTError::InvalidHandle);
    if (ATTError st = handleATT(*a, req, noBufWriter_); st != ATTError::Success) return errorRsp(req[0], h, st);
    // The response is the request with another opcode. It fits because handleRequest checked the
    // size of echoed requests against txBuf_.
    std::copy(req.begin(), req.end(), txBuf_.begin());
    txBuf_[0] = kPrepareWriteRsp;
    return {txBuf_.data(), req.size()};
}

std::span<const uint8_t> Server::handleExecuteWrite(std::span<const uint8_t> req) {
    switch (req[1]) {
        case 0x00:
            prepareWriteRequestAttr_ = nullptr;
            prepareWriteRequestData_.clear();
            break;
        case 0x01:
            // Execute Write names no handle, which is also why its error below reports handle 0.
            if (!prepareWriteRequestAttr_) break;  // nothing prepared: nothing to write
            if (ATTError st = handleATT(*prepareWriteRequestAttr_, req, noBufWriter_); st != ATTError::Success)
                return errorRsp(req[0], 0, st);
            break;
        default:
            break;
    }
    txBuf_[0] = kExecuteWriteRsp;
    return {txBuf_.data(), 1};
}

// The status is discarded and an unknown handle ignored, because the peer expects no answer either
// way.
std::span<const uint8_t> Server::handleWriteCommand(std::span<const uint8_t> req) {
    if (const attr* a = db_->at(base::le16(&req[1]))) (void)handleATT(*a, req, dummyRspWriter_);
    return {};
}

// Calls the attribute's handler and returns the status it left in `w`. The writers are reused
// between requests, so the status is reset first; an old error would otherwise stick to the next
// request.
ATTError Server::handleATT(const attr& a, std::span<const uint8_t> req, ResponseWriter& w) {
    w.SetStatus(ATTError::Success);
    switch (req[0]) {
        case kReadByTypeReq:
        case kReadReq:
            if (!a.rh) return ATTError::ReadNotPermitted;
            a.rh->ServeRead(spanRequest(conn_, {}, 0), w);
            break;
        case kReadBlobReq:
            if (!a.rh) return ATTError::ReadNotPermitted;
            a.rh->ServeRead(spanRequest(conn_, {}, base::le16(&req[3])), w);
            break;
        case kWriteReq:
        case kWriteCmd:
            if (!a.wh) return ATTError::WriteNotPermitted;
            a.wh->ServeWrite(spanRequest(conn_, req.subspan(3), 0), w);
            break;
        case kPrepareWriteReq: {
            if (!a.wh) return ATTError::WriteNotPermitted;
            const auto data = req.subspan(5);
            if (debugOn())
                log()->debug("handleATT PartAttributeValue=\"data: {}, offset: {}, {}\\n\"", base::hexLower(data),
                             base::le16(&req[3]), fmt::ptr(prepareWriteRequestAttr_));
            if (!prepareWriteRequestAttr_) {
                // The pointer stays valid between requests: it points into the database, which the
                // server owns and nobody changes.
                prepareWriteRequestAttr_ = &a;
                prepareWriteRequestData_.clear();
            }
            // Appended in arrival order; the offset is not used.
            if (prepareWriteRequestData_.size() + data.size() > kMaxPreparedData) return ATTError::PrepareQueueFull;
            prepareWriteRequestData_.insert(prepareWriteRequestData_.end(), data.begin(), data.end());
            break;
        }
        case kExecuteWriteReq:
            // The handler reads straight from the queue, so the queue is cleared after the call.
            // That happens whatever status the handler set, and the next Prepare Write starts
            // afresh.
            if (a.wh) a.wh->ServeWrite(spanRequest(conn_, prepareWriteRequestData_, 0), w);
            prepareWriteRequestAttr_ = nullptr;
            prepareWriteRequestData_.clear();
            if (!a.wh) return ATTError::WriteNotPermitted;
            break;
        default:
            return ATTError::RequestNotSupported;
    }
    return w.Status();
}

base::Result<std::size_t> Server::notify(uint16_t valueHandle, std::span<const uint8_t> data) {
    if (ended_.isSet()) return base::ErrClosed();
    auto buf = takeSendBuf(chNotBuf_);
    if (!buf) return base::ErrClosed();
    std::vector<uint8_t>& b = *buf;
    // Three bytes go to the opcode and handle, so an MTU of 23 carries 20 bytes of value and the
    // rest is dropped.
    const std::size_t n = std::min(data.size(), b.size() - 3);
    b[0] = kNotification;
    put16(&b[1], valueHandle);
    std::copy_n(data.begin(), n, &b[3]);
    // The result is kept until the buffer is back in its channel. Returning early on a failed
    // write would leave later calls waiting for it forever.
    auto w = l2c_->Write(std::span<const uint8_t>(b.data(), 3 + n));
    (void)chNotBuf_.trySend(std::move(b));
    return w;
}

base::Result<std::size_t> Server::indicate(uint16_t valueHandle, std::span<const uint8_t> data) {
    if (ended_.isSet()) return base::ErrClosed();
    auto buf = takeSendBuf(chIndBuf_);
    if (!buf) return base::ErrClosed();
    std::vector<uint8_t>& b = *buf;
    const std::size_t n = std::min(data.size(), b.size() - 3);
    b[0] = kIndication;
    put16(&b[1], valueHandle);
    std::copy_n(data.begin(), n, &b[3]);
    {
        std::lock_guard lk(confirmMu_);
        confirmWanted_ = true;
    }
    auto w = l2c_->Write(std::span<const uint8_t>(b.data(), 3 + n));
    // The buffer stays taken until the peer confirms: one indication at a time.
    std::optional<bool> confirmed;
    // Skipped when the write failed, as no confirmation can follow. An empty result means either a
    // timeout or a closed channel.
    if (w) confirmed = chConfirm_.recvUntil(base::Clock::now() + settings_.indicationTimeout);
    {
        // A confirmation that came as the wait ended still counts; none can
        // come for this indication after.
        std::lock_guard lk(confirmMu_);
        confirmWanted_ = false;
        // Emptying the channel under the lock also keeps a late confirmation from being taken as
        // the answer to the next indication.
        if (auto late = chConfirm_.tryRecv(); late && !confirmed) confirmed = late;
    }
    // Tells the end of the link apart from a timeout, which both leave `confirmed` empty. A
    // confirmation that did arrive wins over both.
    const bool closed = chConfirm_.closed();
    (void)chIndBuf_.trySend(std::move(b));
    if (!w) return w.error();
    if (confirmed) return *w;
    if (closed) return base::ErrClosed();
    return ErrSeqProtoTimeout();
}

void Server::subscribe(bool indication, uint16_t decl, uint16_t valueHandle, std::shared_ptr<NotifyHandler> h,
                       const Request& req) {
    // Weak, because the notifier is stored in a table of the server's own connection: a strong
    // pointer would form a cycle and keep the server alive.
    std::weak_ptr<Server> self = weak_from_this();
    auto n = NewNotifier([self, valueHandle, indication](std::span<const uint8_t> b) -> base::Result<std::size_t> {
        auto s = self.lock();
        if (!s) return base::ErrClosed();
        return indication ? s->indicate(valueHandle, b) : s->notify(valueHandle, b);
    });
    auto& table = indication ? conn_->in : conn_->nn;
    // One notifier per declaration and kind: subscribing again ends the earlier one before its
    // entry is replaced.
    if (auto old = table.find(decl); old != table.end()) (void)old->second->Close();
    table[decl] = n;
    if (!h) return;
    // A copy, since the handler runs after this call returns, when the data behind `req` may
    // already be overwritten.
    auto r = std::make_shared<request>(conn_, std::vector<uint8_t>(req.Data().begin(), req.Data().end()),
                                       req.Offset());
    if (!tasks_.spawn([h = std::move(h), n, r] { h->ServeNotify(*r, *n); })) (void)n->Close();
}

// Does nothing when there is no such subscription, so it may be repeated.
void Server::unsubscribe(bool indication, uint16_t decl) {
    auto& table = indication ? conn_->in : conn_->nn;
    auto it = table.find(decl);
    if (it == table.end()) return;
    (void)it->second->Close();
    table.erase(it);
}

}  // namespace ble::att
