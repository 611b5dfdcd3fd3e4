// Event dispatch: every packet of the anchor, as the line's reader hands it
// in, to its handler by packet type and event code.
#include "ble/hci/hci.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "base/text.h"
#include "ble/hci/socket/socket.h"

namespace ble::hci {

const HCI::Tables& HCI::tables() {
    static const Tables t = [] {
        Tables t;
        auto& ev = t.evt;
        auto& le = t.le;
        ev[evt::kLEMeta] = {&HCI::handleLEMeta, 1};
        ev[evt::kCommandComplete] = {&HCI::handleCommandComplete, evt::CommandComplete::kMinLen};
        ev[evt::kCommandStatus] = {&HCI::handleCommandStatus, evt::CommandStatus::kMinLen};
        ev[evt::kDisconnectionComplete] = {&HCI::handleDisconnectionComplete, evt::DisconnectionComplete::kMinLen};
        ev[evt::kNumberOfCompletedPackets] = {&HCI::handleNumberOfCompletedPackets,
                                              evt::NumberOfCompletedPackets::kMinLen};
        le[evt::kLEAdvertisingReport] = {&HCI::handleLEAdvertisingReport, evt::LEAdvertisingReport::kMinLen};
        le[evt::kLEConnectionComplete] = {&HCI::handleLEConnectionComplete, evt::LEConnectionComplete::kMinLen};
        le[evt::kLEConnectionUpdateComplete] = {&HCI::handleLEConnectionUpdateComplete, 1};
        le[evt::kLELongTermKeyRequest] = {&HCI::handleLELTKRequest, evt::LELongTermKeyRequest::kMinLen};
        return t;
    }();
    return t;
}

void HCI::controlIn(std::span<const uint8_t> p) {
    // On the reader, as the job that ended the links: none is handled after it.
    if (links_->ended) return;
    if (socket::Verbose.load(std::memory_order_relaxed))
        base::outf("Read  called anchor:\t{} {}\n", base::anchorLongID(initBus_->Name(), initId_), base::hexLower(p));
    noteErr(handlePkt(std::make_shared<const std::vector<uint8_t>>(p.begin(), p.end())));
}

void HCI::noteErr(const base::Error& err) {
    if (!err) return;
    if (IsMalformed(err)) {
        malformed_.fetch_add(1, std::memory_order_relaxed);
        stats_->badPackets.fetch_add(1, std::memory_order_relaxed);
    }
    if (!diag_->allow()) return;
    if (err.text().starts_with("unsupported vendor packet:"))
        logger()->error("skt: {}", err.text());
    else
        base::plogf("skt: {}", err.text());
}

void HCI::reportIn(std::span<const uint8_t> p) {
    // The same handling as the reader's; the advertisements keep the packet.
    noteErr(handlePkt(std::make_shared<const std::vector<uint8_t>>(p.begin(), p.end())));
}

base::Error HCI::handlePkt(const PacketBuf& pkt) {
    evt::Bytes b(*pkt);
    if (b.empty()) return Malformed("empty hci packet");
    evt::Bytes rest = b.subspan(1);
    switch (b[0]) {
        case 0x02:
            return handleACL(pkt, rest);
        case evt::kEventPacket:
            return handleEvt(pkt, rest);
        case cmd::kCommandPacket:
            return base::Error("unmanaged cmd: " + base::hexSpacedUpper(rest));
        case 0x03:
            return base::Error("unsupported sco packet: " + base::hexSpacedUpper(rest));
        case 0xFF:
            return base::Error("unsupported vendor packet: " + base::hexSpacedUpper(rest));
        default:
            return Malformed(fmt::format("invalid packet: 0x{:02X} {}", b[0], base::hexSpacedUpper(rest)));
    }
}

base::Error HCI::run(const std::array<Entry, 256>& table, uint8_t code, const PacketBuf& pkt, evt::Bytes params) {
    const Entry& e = table[code];
    if (params.size() < e.minLen)
        return Malformed(fmt::format("malformed event 0x{:02X}: need {} bytes, have {}", code, e.minLen, params.size()));
    return (this->*e.fn)(pkt, params);
}

base::Error HCI::handleEvt(const PacketBuf& pkt, evt::Bytes event) {
    if (event.size() < 2 || std::size_t(event[1]) + 2 != event.size())
        return Malformed("invalid event packet: " + base::hexSpacedUpper(event));
    const uint8_t code = event[0];
    evt::Bytes params = event.subspan(2);
    // What a handler finds wrong (a scan response whose advertisement was
    // missed, a peer's bad packet) costs that event alone, and the reader
    // logs it; the error state is kept for the anchor's transport.
    if (evth_[code].fn) return run(evth_, code, pkt, params);
    if (code == evt::kVendor) return {};
    return base::Error("unsupported event packet: " + base::hexSpacedUpper(event));
}

base::Error HCI::handleLEMeta(const PacketBuf& pkt, evt::Bytes p) {
    if (!subh_[p[0]].fn) return base::Error("unsupported LE event: " + base::hexSpacedUpper(p));
    return run(subh_, p[0], pkt, p);
}

base::Error HCI::handleLEConnectionUpdateComplete(const PacketBuf&, evt::Bytes) { return {}; }

}  // namespace ble::hci
