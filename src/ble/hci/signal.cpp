// L2CAP signaling and security manager requests on LE connections. The
// gateway offers no pairing, no encryption and no channels beyond ATT: peers
// are told so at once. Runs on the engine's worker, one frame at a time.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/bytes.h"
#include "base/text.h"
#include "ble/hci/conn.h"
#include "ble/hci/hci.h"

namespace ble::hci {

namespace {

enum : uint8_t {
    kCommandReject = 0x01,
    kDisconnectRequest = 0x06,
    kDisconnectResponse = 0x07,
    kConnParamUpdateRequest = 0x12,
    kConnParamUpdateResponse = 0x13,
    kLECreditBasedConnRequest = 0x14,
    kLEFlowControlCredit = 0x16,
};
enum : uint16_t { kReasonNotUnderstood = 0x0000, kReasonMtuExceeded = 0x0001, kReasonInvalidCid = 0x0002 };

// The hex dumps cost a copy and a format: made only when they are logged.
bool debugging() { return logger()->should_log(spdlog::level::debug); }

std::vector<uint8_t> frameBytes(const Frame& f) {
    std::vector<uint8_t> b;
    base::ByteWriter(b).u16(uint16_t(f.claimed)).u16(f.cid);
    auto p = f.payload();
    b.insert(b.end(), p.begin(), p.end());
    return b;
}

base::Error sendResponse(Conn& c, uint8_t code, uint8_t id, std::span<const uint8_t> data) {
    std::vector<uint8_t> b;
    base::ByteWriter(b).u16(uint16_t(4 + data.size())).u16(kCidSignaling).u8(code).u8(id).u16(uint16_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    if (debugging()) logger()->debug("sig send=[{}]", base::hexUpper(b));
    auto w = c.writePDU(b);
    return w ? base::Error() : w.error();
}

base::Error reject(Conn& c, uint8_t id, uint16_t reason, std::span<const uint8_t> data = {}) {
    std::vector<uint8_t> d;
    base::ByteWriter(d).u16(reason);
    d.insert(d.end(), data.begin(), data.end());
    return sendResponse(c, kCommandReject, id, d);
}

}  // namespace

void HCI::handleSignaling(Conn& c, const Frame& f) {
    if (debugging()) logger()->debug("sig recv=[{}]", base::hexUpper(frameBytes(f)));
    auto p = f.payload();
    if (f.claimed > std::size_t(kSigRxMTU)) {
        std::vector<uint8_t> mtu;
        base::ByteWriter(mtu).u16(uint16_t(kSigRxMTU));
        const uint8_t id = p.size() >= 2 ? p[1] : 0;
        if (base::Error err = reject(c, id, kReasonMtuExceeded, mtu); err && air_->allow())
            logger()->error("send repsonse: {}", err.text());
        return;
    }
    std::size_t pos = 0;
    while (pos + 4 <= p.size()) {
        const uint8_t code = p[pos], id = p[pos + 1];
        const std::size_t len = base::le16(p.data() + pos + 2);
        if (pos + 4 + len > p.size()) break;  // claims more than the frame holds
        std::span<const uint8_t> d = p.subspan(pos + 4, len);
        pos += 4 + len;
        switch (code) {
            case kDisconnectRequest: {
                if (d.size() < 4) break;
                const uint16_t dcid = base::le16(d.data()), scid = base::le16(d.data() + 2);
                if (dcid == kCidAtt) {
                    // The attribute channel stays open; the link is not ended.
                    if (scid == kCidAtt) (void)sendResponse(c, kDisconnectResponse, id, d.first(4));
                } else {
                    (void)reject(c, id, kReasonInvalidCid, d.first(4));
                }
                break;
            }
            case kConnParamUpdateRequest: {
                if (c.Role() == kRolePeripheral) {
                    (void)reject(c, id, kReasonNotUnderstood);
                    break;
                }
                if (d.size() < 8) break;
                cmd::LEConnectionUpdate u{
                    .ConnectionHandle = c.Handle(),
                    .ConnIntervalMin = base::le16(d.data()),
                    .ConnIntervalMax = base::le16(d.data() + 2),
                    .ConnLatency = base::le16(d.data() + 4),
                    .SupervisionTimeout = base::le16(d.data() + 6),
                };
                (void)Send(u);  // the peer is told it was accepted in every case
                const uint8_t ok[2] = {0, 0};
                (void)sendResponse(c, kConnParamUpdateResponse, id, ok);
                break;
            }
            case kLECreditBasedConnRequest:
            case kLEFlowControlCredit:
                break;
            default:
                (void)reject(c, id, kReasonNotUnderstood);
        }
    }
}

void HCI::handleSMP(Conn& c, const Frame& f) {
    if (debugging()) logger()->debug("smp recv=[{}]", base::hexUpper(frameBytes(f)));
    auto p = f.payload();
    if (p.empty()) return;
    // Every defined security manager command: Pairing Failed, Pairing Not Supported.
    if (p[0] < 0x01 || p[0] > 0x0E) return;
    const uint8_t b[] = {0x02, 0x00, uint8_t(kCidSmp), 0x00, 0x05, 0x05};
    if (debugging()) logger()->debug("smp send=[{}]", base::hexUpper(b));
    (void)c.writePDU(b);
}

}  // namespace ble::hci
