#include "session.h"

#include "base/log.h"
#include "base/text.h"
#include "ryx/serve.h"

namespace sim {

namespace {

using ryx::channelOf;
using ryx::Wire;

std::string label(uint8_t typ) {
    auto& l = ryx::TypLabel();
    auto it = l.find(typ);
    return it == l.end() ? "?" : std::string(it->second);
}

// Holds the session weakly: the session owns the models, so a model keeping a strong reference
// would keep both alive. Once the session is gone, sends return false.
class ChannelOut : public HciOut {
public:
    ChannelOut(std::weak_ptr<Session> s, uint8_t ch) : s_(std::move(s)), ch_(ch) {}
    bool sendHci(std::span<const uint8_t> p) override {
        auto s = s_.lock();
        return s && s->writeFrame(ch_, ryx::kTypHci, p);
    }
    bool sendText(std::string_view t) override {
        auto s = s_.lock();
        return s && s->writeFrame(ch_, ryx::kTypError, base::bytesOf(t));
    }

private:
    std::weak_ptr<Session> s_;
    uint8_t ch_;
};

}  // namespace

std::vector<ryx::Bytes> openingFaults(const Scenario& sc) {
    const Faults& f = sc.faults;
    const uint8_t ch1 = channelOf(1);
    const ryx::Bytes event{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};  // a Command Complete
    std::vector<ryx::Bytes> out;
    if (f.garbage > 0) {
        ryx::Bytes g(static_cast<std::size_t>(f.garbage));
        uint32_t x = 0x2545F491;
        for (auto& b : g) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            b = static_cast<uint8_t>(1 + x % 255);
        }
        g.push_back(0x00);
        out.push_back(std::move(g));
    }
    for (int i = 0; i < f.badCrc; ++i) {
        ryx::Bytes frame = ryx::Encode(ryx::Bytes{ch1}, ryx::Bytes{ryx::kTypHci}, event);
        frame.back() ^= 0x5A;
        out.push_back(ryx::CobsEncode(frame));
    }
    for (int i = 0; i < f.emptyFrames; ++i) out.push_back({0x00});
    if (f.unexpectedType >= 0) {
        std::string t = "unexpected";
        out.push_back(Wire(ch1, static_cast<uint8_t>(f.unexpectedType), base::bytesOf(t)));
    }
    if (f.unknownChannel) out.push_back(Wire(channelOf(sc.anchors + 1), ryx::kTypHci, event));
    if (f.oversize > 0) out.push_back(Wire(ch1, ryx::kTypHci, ryx::Bytes(static_cast<std::size_t>(f.oversize), 0x42)));
    return out;
}

Session::Session(const Scenario& sc, AnchorFactory factory, RawWrite write, CloseFn close, std::string peer)
    : sc_(sc), factory_(std::move(factory)), write_(std::move(write)), closeFn_(std::move(close)), peer_(std::move(peer)) {}

// The session must already be owned by a shared_ptr here: otherwise weak_from_this is empty and no
// ChannelOut could send.
void Session::open() {
    {
        std::lock_guard lk(modelMu_);
        for (int n = 1; n <= sc_.anchors; ++n)
            models_.push_back(factory_(AnchorContext{n, channelOf(n),
                                                     std::make_shared<ChannelOut>(weak_from_this(), channelOf(n)),
                                                     sc_.verbose, &sc_}));
    }
    for (auto& chunk : openingFaults(sc_)) writeRaw(chunk);
    for (int n = 1; n <= sc_.anchors; ++n) writeFrame(channelOf(n), ryx::kTypError, base::bytesOf(sc_.bootText));
    // onConnect follows the faults and boot texts, so whatever a model sends from it comes after
    // them on the wire.
    std::lock_guard lk(modelMu_);
    for (auto& m : models_) m->onConnect();
}

bool Session::reboot(int n) {
    if (closing_ || n < 1 || n > sc_.anchors) return false;
    // Under the model lock: no gateway command reaches the model between
    // its reset and the boot text.
    std::lock_guard lk(modelMu_);
    if (models_.empty()) return false;
    models_[static_cast<std::size_t>(n - 1)]->onReboot();
    return writeFrame(channelOf(n), ryx::kTypError, base::bytesOf(sc_.bootText));
}

bool Session::writeRaw(std::span<const uint8_t> b) {
    // Held for the whole chunk, so that with split on the single bytes of two frames cannot mix.
    std::lock_guard lk(wmu_);
    if (closed_) return false;
    if (!sc_.faults.split) return write_(b);
    for (std::size_t i = 0; i < b.size(); ++i)
        if (!write_(b.subspan(i, 1))) return false;
    return true;
}

bool Session::writeFrame(uint8_t ch, uint8_t typ, std::span<const uint8_t> payload) {
    return writeRaw(Wire(ch, typ, payload));
}

bool Session::close() {
    // A second caller gets false at once, possibly while the first is still closing.
    if (closing_.exchange(true)) return false;
    // The socket goes before the write lock is taken: a write blocked on a
    // gateway that reads nothing returns then and lets go of the lock.
    if (closeFn_) closeFn_();
    {
        std::lock_guard lk(wmu_);
        closed_ = true;
    }
    // wmu_ has been released by now: a model running under modelMu_ may be waiting for it to send.
    std::lock_guard lk(modelMu_);
    for (auto& m : models_) m->onDisconnect();
    models_.clear();
    return true;
}

void Session::onBytes(std::span<const uint8_t> b) {
    dec_.feed(
        b, [&](const ryx::RyxView& f) { onFrame(f); },
        [&](ryx::StreamDecoder::Stage, const base::Error& e, ryx::View cobs, ryx::View) {
            base::outf("rx {}: bad frame: {} ({})\n", peer_, e.text(), base::hexSpacedLower(cobs));
        });
}

void Session::onFrame(const ryx::RyxView& f) {
    const uint8_t ch = f.Ch[0], typ = f.Typ[0];
    const int anchor = ch / 5;
    const bool known = f.Ch.size() == 1 && ch % 5 == 1 && anchor >= 1 && anchor <= sc_.anchors;
    if (sc_.verbose)
        base::outf("rx {} ch 0x{} (anchor {}) typ 0x{} ({}) payload: {}\n", peer_, base::hexLower(f.Ch), anchor,
                   base::hexLower(f.Typ), label(typ), base::hexSpacedLower(f.Payload));
    if (!known) {
        base::outf("rx {}: frame for channel 0x{} with no anchor, dropped\n", peer_, base::hexLower(f.Ch));
    } else if (typ != ryx::kTypHci || f.Typ.size() != 1) {
        base::outf("rx {}: frame of type 0x{} for anchor {}, dropped\n", peer_, base::hexLower(f.Typ), anchor);
    } else {
        std::lock_guard lk(modelMu_);
        // The list is empty once close has run, and frames still in the decoder may arrive after
        // that.
        if (!models_.empty()) models_[static_cast<std::size_t>(anchor - 1)]->onHci(f.Payload);
    }
    // Dropped frames count too, but those that fail to decode do not. close takes modelMu_, so
    // this must stay outside the block that locks it.
    if (sc_.faults.closeAfter > 0 && ++received_ == sc_.faults.closeAfter) {
        base::outf("closing {} after {} frames\n", peer_, received_);
        close();
    }
}

}  // namespace sim
