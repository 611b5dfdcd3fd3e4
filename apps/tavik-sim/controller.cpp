#include "controller.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/log.h"
#include "base/text.h"
#include "scenario.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// Opcodes a controller answers with Command Status.
bool statusReplied(uint16_t op) { return op == 0x0406 || op == 0x200D || op == 0x2013; }

// Bytes of return parameters in the opcode's Command Complete, status included.
std::size_t returnSize(uint16_t op) {
    // status() builds its zero-filled failure replies from these sizes, so each must match what
    // handleLocked sends on success: 0x1009 returns 1 status byte and 6 address bytes, hence 7.
    switch (op) {
    case 0x1005: return 8;
    case 0x1009: return 7;
    case 0x1405: return 4;
    case 0x2002: return 4;
    case 0x2007: return 2;
    case 0x201B: return 3;
    default: return 1;
    }
}

// Parameter length each known command must have.
int paramLength(uint16_t op) {
    // -1 marks an unknown opcode, which onHci answers with 0x01 instead of 0x12. A command added
    // to handleLocked needs its length here, because the handlers index their parameters without
    // checking the size again.
    switch (op) {
    case 0x0406: return 3;
    case 0x0C01: return 8;
    case 0x0C03: return 0;
    case 0x0C6D: return 2;
    case 0x1005: return 0;
    case 0x1009: return 0;
    case 0x1405: return 2;
    case 0x2001: return 8;
    case 0x2002: return 0;
    case 0x2005: return 6;
    case 0x2006: return 15;
    case 0x2007: return 0;
    case 0x2008: return 32;
    case 0x2009: return 32;
    case 0x200A: return 1;
    case 0x200B: return 7;
    case 0x200C: return 2;
    case 0x200D: return 25;
    case 0x200E: return 0;
    case 0x2013: return 14;
    case 0x201B: return 2;
    default: return -1;
    }
}

// Key for the duplicate filter: the address in the low 48 bits, its type from bit 48, and bit 56
// set for a scan response, so an advertisement does not hide the response that follows it. A scan
// response from random address c0:00:00:00:00:01 gives 0x0101c00000000001. The report's data is
// not part of the key.
uint64_t addrKey(const Report& r) {
    uint64_t k = 0;
    for (auto b : r.addr) k = k << 8 | b;
    return k | uint64_t(r.addrType) << 48 | uint64_t(r.eventType == 4) << 56;
}

// HCI sends addresses least significant byte first, while Address holds the most significant byte
// at index 0. The span must have at least 6 bytes.
Address readAddr(std::span<const uint8_t> lsbFirst) {
    Address a{};
    for (int i = 0; i < 6; ++i) a[5 - i] = lsbFirst[i];
    return a;
}

}  // namespace

// Members initialize in the order the class declares them, so faults_ and buffers_ can read
// setup_, which by then holds the moved pointer. Without a scenario the controller gets Knobs of
// its own, so knobs_ can be used unchecked. The seed depends only on the anchor, which keeps its
// random draws repeatable: anchor 2 seeds with 15839.
Controller::Controller(AnchorContext ctx, std::shared_ptr<const ControllerSetup> setup)
    : ctx_(std::move(ctx)),
      setup_(std::move(setup)),
      faults_(setup_->faultsOf(ctx_.anchor)),
      buffers_(setup_->buffersOf(ctx_.anchor)),
      knobs_(ctx_.scenario && ctx_.scenario->knobs ? ctx_.scenario->knobs : std::make_shared<Knobs>()),
      air_(Air::of(setup_)),
      advTimer_(simIo()),
      floodTimer_(simIo()),
      connectTimer_(simIo()),
      completionTimer_(simIo()),
      rng_(static_cast<uint32_t>(ctx_.anchor) * 7919u + 1) {
    acl_.reset(aclCount());
}

Controller::~Controller() = default;

// Both onDisconnect and the model's destructor call this, so a second call does nothing. An
// advertising or flood handler that is already queued may still run afterwards and ends at its
// stopped_ check.
void Controller::stop() {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    scanOffLocked();
    advOffLocked();
    floodTimer_.cancel();
    resetLinksLocked();
    if (watch_) air_->unwatch(std::exchange(watch_, 0));
}

void Controller::reboot() {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    resetLocked();
    base::outf("anchor {}: rebooted\n", ctx_.anchor);
}

int Controller::bridge() const { return ctx_.scenario ? ctx_.scenario->bridge : 1; }

Address Controller::publicAddress() const { return setup_->addressOf(ctx_.anchor, bridge()); }

bool Controller::sendLocked(const Bytes& b) { return ctx_.out->sendHci(b); }

Bytes Controller::complete(uint16_t op, Bytes ret) const {
    return commandComplete(static_cast<uint8_t>(setup_->credits), op, ret);
}

// A host matches replies by form as well as opcode, so a failure keeps the shape of a success:
// 0x1009 failing with 0x12 gives a Command Complete with 12 followed by six zero bytes.
Bytes Controller::status(uint16_t op, uint8_t st) const {
    if (statusReplied(op)) return commandStatus(st, static_cast<uint8_t>(setup_->credits), op);
    Bytes ret(returnSize(op), 0x00);
    ret[0] = st;
    return complete(op, std::move(ret));
}

void Controller::onHci(std::span<const uint8_t> p) {
    base::outf("anchor {}: hci {}\n", ctx_.anchor, base::hexSpacedLower(p));
    std::lock_guard lk(mu_);
    if (stopped_) return;
    // Data packets leave here, ahead of the command count and the silent and deaf checks, which
    // therefore apply to commands only.
    if (!p.empty() && p[0] == 0x02) return onAclLocked(p);
    if (p.empty() || p[0] != 0x01) {
        base::outf("anchor {}: not a command, dropped\n", ctx_.anchor);
        return;
    }
    if (p.size() < 4) {
        base::outf("anchor {}: command of {} bytes, dropped\n", ctx_.anchor, p.size());
        return;
    }
    const uint16_t op = base::le16(&p[1]);
    const auto params = p.subspan(4);
    // Counts from 1, includes commands left unanswered, and is not cleared by Reset, so the
    // numbers in dropReply run over the controller's whole life.
    const int n = ++commands_;
    if (faults_.silent) return;
    if (knobs_->deaf(ctx_.anchor)) {
        base::outf("anchor {}: deaf, command {} not answered\n", ctx_.anchor, n);
        return;
    }

    Reply r;
    // A forced status replaces the handling: the command is refused and changes no state.
    if (auto it = faults_.status.find(op); it != faults_.status.end()) {
        r.event = status(op, it->second);
    } else if (params.size() != p[3] || (paramLength(op) >= 0 && params.size() != std::size_t(paramLength(op)))) {
        r.event = status(op, paramLength(op) < 0 ? 0x01 : 0x12);
    } else {
        r = handleLocked(op, params);
    }

    // Here the command has already taken effect and only its reply is lost; the events in r.after
    // still go out.
    if (std::find(faults_.dropReply.begin(), faults_.dropReply.end(), n) != faults_.dropReply.end()) {
        base::outf("anchor {}: reply to command {} dropped\n", ctx_.anchor, n);
    } else {
        Bytes& e = r.event;
        if (faults_.malformed & kUnknownEvent) sendLocked(Bytes{0x04, 0x55, 0x02, 0xde, 0xad});
        // Only a Command Complete (0x0E) is cut. Its status sits at index 6, after packet type,
        // event code, length, credits and opcode. A longer reply keeps just the status, so the 13
        // bytes for 0x1009 become 7, and a reply that had only a status loses that too.
        if ((faults_.malformed & kShortReply) && e[1] == 0x0E)
            e = e.size() > 7 ? complete(op, Bytes{e[6]}) : complete(op, Bytes{});
        // Byte 2 is the event's parameter length, which now claims one byte more than follows.
        if (faults_.malformed & kBadLength) ++e[2];
        sendLocked(e);
    }
    // mu_ is still held, so no advertising report can slip in between the reply and the events
    // that belong after it.
    for (auto& a : r.after) sendLocked(a);
}

Controller::Reply Controller::handleLocked(uint16_t op, std::span<const uint8_t> p) {
    const uint8_t ok = 0x00, disallowed = 0x0C, invalid = 0x12;
    switch (op) {
    case 0x0C03:  // Reset
        resetLocked();
        if (knobs_->silenced(ctx_.anchor) && !knobs_->silenceHeld(ctx_.anchor)) {
            knobs_->silence(ctx_.anchor, false);
            base::outf("anchor {}: reset ends the silence\n", ctx_.anchor);
        }
        return {complete(op, {ok})};
    case 0x0C01:  // Set Event Mask
    case 0x2001:  // LE Set Event Mask
    case 0x0C6D:  // Write LE Host Support
        return {complete(op, {ok})};
    case 0x1005: {  // Read Buffer Size
        Bytes ret;
        base::ByteWriter(ret).u8(ok).u16(buffers_.aclLength).u8(0).u16(buffers_.aclCount).u16(0);
        return {complete(op, ret)};
    }
    case 0x1009: {  // Read BD_ADDR, least significant byte first
        auto a = publicAddress();
        Bytes ret{ok};
        ret.insert(ret.end(), a.rbegin(), a.rend());
        return {complete(op, ret)};
    }
    case 0x1405: {  // Read RSSI
        auto it = links_.find(base::le16(p.data()) & 0x0FFF);
        if (it == links_.end()) return {complete(op, {0x02, p[0], p[1], 0x00})};
        return {complete(op, {ok, p[0], p[1], static_cast<uint8_t>(it->second->rssi)})};
    }
    case 0x2002: {  // LE Read Buffer Size
        Bytes ret;
        base::ByteWriter(ret).u8(ok).u16(buffers_.leAclLength).u8(buffers_.leAclCount);
        return {complete(op, ret)};
    }
    case 0x2005:  // LE Set Random Address
        if (advertising_ || scanning_) return {status(op, disallowed)};
        random_ = readAddr(p);
        return {complete(op, {ok})};
    case 0x2006: {  // LE Set Advertising Parameters
        if (advertising_) return {status(op, disallowed)};
        base::ByteReader rd(p);
        AdvParams a;
        a.min = rd.u16(), a.max = rd.u16(), a.type = rd.u8(), a.ownType = rd.u8(), a.directType = rd.u8();
        a.direct = readAddr(rd.bytes(6));
        a.channels = rd.u8(), a.filter = rd.u8();
        const bool directed = a.type == 1 || a.type == 4;
        if (a.type > 4 || a.ownType > 3 || a.directType > 1 || a.filter > 3 || (a.channels & 7) == 0 ||
            a.channels > 7 || (!(a.type == 1) && (a.min > a.max || a.min < 0x0020 || a.max > 0x4000)))
            return {status(op, invalid)};
        (void)directed;
        advParams_ = a;
        return {complete(op, {ok})};
    }
    case 0x2007:  // LE Read Advertising Channel Tx Power
        return {complete(op, {ok, static_cast<uint8_t>(setup_->txPower)})};
    case 0x2008:  // LE Set Advertising Data
    case 0x2009:  // LE Set Scan Response Data
        if (p[0] > 31) return {status(op, invalid)};
        (op == 0x2008 ? advData_ : scanResp_).assign(p.begin() + 1, p.begin() + 1 + p[0]);
        return {complete(op, {ok})};
    case 0x200A:  // LE Set Advertise Enable
        if (p[0] > 1) return {status(op, invalid)};
        if (p[0] == 1) {
            if ((advParams_.ownType & 1) && !random_) return {status(op, invalid)};
            advOnLocked();
        } else {
            advOffLocked();
        }
        return {complete(op, {ok})};
    case 0x200B: {  // LE Set Scan Parameters
        if (scanning_) return {status(op, disallowed)};
        base::ByteReader rd(p);
        ScanParams s;
        s.type = rd.u8(), s.interval = rd.u16(), s.window = rd.u16(), s.ownType = rd.u8(), s.filter = rd.u8();
        if (s.type > 1 || s.interval < 4 || s.interval > 0x4000 || s.window < 4 || s.window > s.interval ||
            s.ownType > 3 || s.filter > 3)
            return {status(op, invalid)};
        scanParams_ = s;
        return {complete(op, {ok})};
    }
    case 0x200C:  // LE Set Scan Enable
        if (p[0] > 1 || p[1] > 1) return {status(op, invalid)};
        if (p[0] == 1 && (scanParams_.ownType & 1) && !random_) return {status(op, invalid)};
        if (p[0] == 1) scanOnLocked(p[1] == 1);
        else scanOffLocked();
        return {complete(op, {ok})};
    case 0x200D:  // LE Create Connection
        return createConnectionLocked(p);
    case 0x200E:  // LE Create Connection Cancel
        return cancelConnectionLocked();
    case 0x0406:  // Disconnect
        return disconnectLocked(p);
    case 0x2013:  // LE Connection Update
        return connectionUpdateLocked(p);
    case 0x201B:  // LE Long Term Key Request Negative Reply
        return {complete(op, {static_cast<uint8_t>(links_.contains(base::le16(p.data()) & 0x0FFF) ? ok : 0x02), p[0], p[1]})};
    default:
        return {status(op, 0x01)};
    }
}

// The activities end before their settings are cleared, and their generations move on, so a
// callback already queued cannot act on the defaults. commands_ and floodSeq_ deliberately keep
// counting.
void Controller::resetLocked() {
    scanOffLocked();
    advOffLocked();
    advParams_ = {};
    scanParams_ = {};
    advData_.clear();
    scanResp_.clear();
    random_.reset();
    resetLinksLocked();
    seen_.clear();
}

// Falls back to the public address while no random one is set, so it gives a usable address even
// before the enable commands have checked for one.
Address Controller::ownAddressLocked() const {
    return (advParams_.ownType & 1) && random_ ? *random_ : publicAddress();
}

void Controller::scanOnLocked(bool filterDup) {
    filterDup_ = filterDup;
    seen_.clear();  // duplicates are filtered per enable
    // A repeated enable only renews the filter; registering again or starting a second flood is
    // avoided by returning here.
    if (scanning_) return;
    scanning_ = true;
    air_->listen(shared_from_this());
    if (setup_->floods(ctx_.anchor)) floodStartLocked();
}

void Controller::scanOffLocked() {
    if (!scanning_) return;
    scanning_ = false;
    air_->unlisten(this);
    // Cancelling cannot recall a handler that is already queued, nor a posted floodStep. The new
    // generation makes either return without sending.
    ++floodGen_;
    floodTimer_.cancel();
}

// Asking also records: the first report with a key passes and later ones are dropped until the
// next enable, even if their data has changed.
bool Controller::seenLocked(const Report& r) {
    if (!filterDup_) return false;
    return !seen_.insert(addrKey(r)).second;
}

// ---- advertising ------------------------------------------------------------

void Controller::advOnLocked() {
    if (advertising_) return;
    advertising_ = true;
    // Registered before the first event, so another controller waiting for this advertiser can
    // find it. The Air posts its wake-ups, so none of them runs while mu_ is held here.
    air_->advertising(advertiserLocked());
    advEventLocked(++advGen_);
}

void Controller::advOffLocked() {
    if (advertising_) air_->notAdvertising(this);
    advertising_ = false;
    ++advGen_;
    advTimer_.cancel();
}

Advertiser Controller::advertiserLocked() {
    Advertiser a;
    a.model = weak_from_this();
    a.id = this;
    a.bridge = bridge();
    a.anchor = ctx_.anchor;
    a.addr = ownAddressLocked();
    a.addrType = advParams_.ownType & 1;
    a.type = advParams_.type;
    a.direct = advParams_.direct;
    return a;
}

// Arms one event; advertise calls this again with the same generation, which keeps the chain going
// until advOffLocked moves the generation on. The default of 0x0800 slots waits 2048 * 625 us =
// 1.28 s, plus 0 to 10 ms of random delay.
void Controller::advEventLocked(uint64_t gen) {
    std::uniform_int_distribution<int> slots(advParams_.min, std::max(advParams_.min, advParams_.max));
    auto delay = std::chrono::microseconds(slots(rng_) * 625 + std::uniform_int_distribution<int>(0, 10000)(rng_));
    advTimer_.expires_after(delay);
    advTimer_.async_wait([w = weak_from_this(), gen](const asio::error_code& ec) {
        if (ec) return;
        if (auto self = w.lock()) self->advertise(gen);
    });
}

// Copies all it needs into the frame under the lock, then sends the frame without it. hear locks
// the receiving controller, so two anchors broadcasting to each other with their own locks held
// would deadlock.
void Controller::advertise(uint64_t gen) {
    AirFrame f;
    {
        std::lock_guard lk(mu_);
        if (stopped_ || !advertising_ || gen != advGen_) return;
        const auto& a = advParams_;
        f.addrType = a.ownType & 1;
        f.addr = ownAddressLocked();
        f.anchor = ctx_.anchor;
        f.from = this;
        f.rssi = -45;
        switch (a.type) {
        case 1:
        // Types 1 and 4 differ in timing but are heard as the same event type, 1.
        case 4:  // directed: no data, only the addressed device hears it
            f.eventType = 1;
            f.directTo = a.direct;
            break;
        case 2:
            f.eventType = 2, f.adv = advData_, f.scanResponse = scanResp_;
            break;
        case 3:
            f.eventType = 3, f.adv = advData_;
            break;
        default:
            f.eventType = 0, f.adv = advData_, f.scanResponse = scanResp_;
            break;
        }
        advEventLocked(gen);
    }
    air_->broadcast(f);
}

// ---- scanning -----------------------------------------------------------------

void Controller::hear(std::span<const AirFrame> frames) {
    std::lock_guard lk(mu_);
    if (stopped_ || !scanning_ || knobs_->silenced(ctx_.anchor)) return;
    const Address me = publicAddress();
    std::vector<Report> reports;
    std::uniform_int_distribution<int> noise(-2, 2);
    for (auto& f : frames) {
        if (f.heardBy && std::find(f.heardBy->begin(), f.heardBy->end(), ctx_.anchor) == f.heardBy->end()) continue;
        if (f.directTo && *f.directTo != me) continue;
        int rssi = f.node >= 0 ? f.rssi - setup_->nodes[std::size_t(f.node)].rssi +
                                     setup_->nodes[std::size_t(f.node)].rssiAt(ctx_.anchor, Air::offset(f.node, ctx_.anchor))
                               : f.rssi - 3 * std::abs(f.anchor - ctx_.anchor);
        rssi = std::clamp(rssi + noise(rng_), -127, 20);
        Report r{f.eventType, f.addrType, f.addr, f.adv, static_cast<int8_t>(rssi)};
        if (!seenLocked(r)) reports.push_back(std::move(r));
        // An active scan asks scannable advertisers for their scan response.
        if (scanParams_.type == 1 && (f.eventType == 0 || f.eventType == 2) && !f.scanResponse.empty()) {
            Report s{4, f.addrType, f.addr, f.scanResponse, static_cast<int8_t>(rssi)};
            if (!seenLocked(s)) reports.push_back(std::move(s));
        }
    }
    sendReportsLocked(reports);
}

void Controller::sendReportsLocked(std::vector<Report>& reports) {
    std::uniform_int_distribution<int> group(1, 3);  // several reports per event, sometimes
    // Packs reports in order into events of one to three. Five reports with draws of 3, 1 and 2
    // leave as 3, 1 and 1. The size starts at 2 for the subevent code and the report count. A
    // report must fit an event by itself, because i advances only by what was packed.
    for (std::size_t i = 0; i < reports.size();) {
        std::size_t j = i, size = 2, most = static_cast<std::size_t>(group(rng_));
        while (j < reports.size() && j - i < most && size + reportSize(reports[j]) <= kMaxEventParams)
            size += reportSize(reports[j++]);
        std::span<const Report> batch(reports.data() + i, j - i);
        sendLocked((faults_.malformed & kBadReports) ? badAdvReports(batch, badVariant_++) : advReports(batch));
        i = j;
    }
}

// ---- flood --------------------------------------------------------------------

void Controller::floodStartLocked() {
    // A rate of 0 or less runs floodStep as fast as writes allow; a positive rate runs floodTick
    // by the clock. Both start through the pool, because they take mu_, which is held here.
    const uint64_t gen = ++floodGen_;
    floodStart_ = Clock::now();
    floodSent_ = 0;
    auto w = weak_from_this();
    if (setup_->flood.rate <= 0) {
        asio::post(simIo(), [w, gen] {
            if (auto self = w.lock()) self->floodStep(gen);
        });
    } else {
        floodTimer_.expires_after(std::chrono::milliseconds(0));
        floodTimer_.async_wait([w, gen](const asio::error_code& ec) {
            if (auto self = w.lock(); self && !ec) self->floodTick(gen);
        });
    }
}

bool Controller::floodSendLocked(uint64_t count) {
    const auto& fl = setup_->flood;
    std::vector<Report> batch;
    bool any = false;
    auto flush = [&] {
        if (batch.empty()) return true;
        bool ok = sendLocked((faults_.malformed & kBadReports) ? badAdvReports(batch, badVariant_++) : advReports(batch));
        batch.clear();
        any = any || ok;
        return ok;
    };
    for (uint64_t k = 0; k < count; ++k) {
        const uint32_t seq = floodSeq_++;
        const uint64_t us = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        Report r;
        r.eventType = 3;
        r.addrType = 1;
        // The last byte cycles through the configured number of addresses: with 100 of them,
        // sequence 205 uses 5. With the duplicate filter on, the flood therefore dries up once
        // each address has been reported.
        r.addr = {0xf0, 0x00, 0x00, 0x00, static_cast<uint8_t>(ctx_.anchor),
                  static_cast<uint8_t>(seq % static_cast<uint32_t>(fl.addresses))};
        r.rssi = -50;
        // Manufacturer data ff ff, anchor, sequence (32 bits) and send time in
        // microseconds (64 bits), both little-endian.
        r.data = {0x10, 0xFF, 0xFF, 0xFF, static_cast<uint8_t>(ctx_.anchor)};
        base::ByteWriter(r.data).u32(seq).u32(static_cast<uint32_t>(us)).u32(static_cast<uint32_t>(us >> 32));
        if (seenLocked(r)) continue;
        batch.push_back(std::move(r));
        if (batch.size() == static_cast<std::size_t>(fl.perEvent) && !flush()) return false;
    }
    // flush must run before any is read, since a last partial batch may be the only one sent. If
    // all reports were duplicates the result is false, which ends the flood in both callers.
    return flush() && any;
}

void Controller::floodStep(uint64_t gen) {
    {
        std::lock_guard lk(mu_);
        if (stopped_ || !scanning_ || gen != floodGen_) return;
        if (knobs_->silenced(ctx_.anchor)) return floodPauseLocked(gen);
        // Blocking writes pace this: it runs as fast as the gateway reads.
        if (!floodSendLocked(16u * static_cast<unsigned>(setup_->flood.perEvent))) return;
        floodSent_ += 16u * static_cast<unsigned>(setup_->flood.perEvent);
    }
    // Posting instead of looping releases mu_ after at most 16 events, giving onHci a chance to
    // take it.
    asio::post(simIo(), [w = weak_from_this(), gen] {
        if (auto self = w.lock()) self->floodStep(gen);
    });
}

void Controller::floodTick(uint64_t gen) {
    std::lock_guard lk(mu_);
    if (stopped_ || !scanning_ || gen != floodGen_) return;
    const double rate = setup_->flood.rate;
    const double elapsed = std::chrono::duration<double>(Clock::now() - floodStart_).count();
    // The target comes from the time since the start, so a late tick catches up: at 1000 per
    // second, 2.5 s in, 2500 are due. At most 20000 go out per tick and the rest stays owed.
    const auto target = static_cast<uint64_t>(elapsed * rate);
    if (knobs_->silenced(ctx_.anchor)) {
        floodSent_ = std::max(floodSent_, target);  // what a silent radio would have sent is lost, not owed
    } else if (target > floodSent_) {
        const uint64_t n = std::min<uint64_t>(target - floodSent_, 20000);
        floodSent_ += n;
        if (!floodSendLocked(n)) return;
    }
    // One tick per report, held between 1 and 20 ms: a rate of 200 ticks every 5 ms, 5000 every 1
    // ms with about five reports each.
    const auto tick = std::chrono::microseconds(std::clamp<int64_t>(static_cast<int64_t>(1e6 / rate), 1000, 20000));
    floodTimer_.expires_after(tick);
    floodTimer_.async_wait([w = weak_from_this(), gen](const asio::error_code& ec) {
        if (auto self = w.lock(); self && !ec) self->floodTick(gen);
    });
}

// A silenced flood looks again a little later instead of spinning on the pool.
void Controller::floodPauseLocked(uint64_t gen) {
    // Sharing floodTimer_ lets scanOffLocked cancel the pause as well.
    floodTimer_.expires_after(std::chrono::milliseconds(10));
    floodTimer_.async_wait([w = weak_from_this(), gen](const asio::error_code& ec) {
        if (auto self = w.lock(); self && !ec) self->floodStep(gen);
    });
}

namespace {
const bool registered = [] {
    registerModel("controller", [](const AnchorContext& c) -> std::unique_ptr<AnchorModel> {
        // One shared default matters, because Air::of finds the air by the setup's address:
        // anchors without a setup of their own still hear each other.
        static const auto defaults = std::make_shared<const ControllerSetup>();
        std::shared_ptr<const ControllerSetup> s =
            c.scenario && c.scenario->controller ? c.scenario->controller : defaults;
        return std::make_unique<ControllerModel>(c, s);
    });
    return true;
}();
}  // namespace

}  // namespace sim
