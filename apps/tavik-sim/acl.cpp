#include "acl.h"

#include <fmt/format.h>

#include "base/bytes.h"

namespace sim {

Bytes aclPacket(uint16_t handle, uint8_t pb, std::span<const uint8_t> data) {
    Bytes b{0x02};
    base::ByteWriter(b).u16(static_cast<uint16_t>((handle & 0x0FFF) | pb << 12)).u16(static_cast<uint16_t>(data.size()))
        .bytes(data);
    return b;
}

Bytes l2capFrame(uint16_t cid, std::span<const uint8_t> payload) {
    Bytes b;
    base::ByteWriter(b).u16(static_cast<uint16_t>(payload.size())).u16(cid).bytes(payload);
    return b;
}

std::vector<Bytes> fragment(uint16_t handle, std::span<const uint8_t> frame, std::size_t maxData) {
    std::vector<Bytes> out;
    uint8_t pb = kPbFirstFlushable;
    for (std::size_t at = 0; at < frame.size() || out.empty(); pb = kPbContinuing) {
        const std::size_t n = std::min(maxData, frame.size() - at);
        out.push_back(aclPacket(handle, pb, frame.subspan(at, n)));
        at += n;
        if (n == 0) break;
    }
    return out;
}

void BufferAccount::reset(int count) {
    count_ = count;
    inUse_ = 0;
    taken_.clear();
}

bool BufferAccount::take(uint16_t handle) {
    if (inUse_ >= count_) return false;
    ++inUse_;
    ++taken_[handle].n;
    return true;
}

void BufferAccount::hold(uint16_t handle) {
    auto it = taken_.find(handle);
    if (it != taken_.end() && it->second.held < it->second.n) ++it->second.held;
}

void BufferAccount::release(uint16_t handle) {
    auto it = taken_.find(handle);
    if (it != taken_.end() && it->second.held > 0) --it->second.held;
}

std::vector<std::pair<uint16_t, uint16_t>> BufferAccount::complete() {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (auto it = taken_.begin(); it != taken_.end();) {
        auto& t = it->second;
        if (const int done = t.n - t.held; done > 0) {
            out.emplace_back(it->first, static_cast<uint16_t>(done));
            inUse_ -= done;
            t.n = t.held;
        }
        it = t.n == 0 ? taken_.erase(it) : std::next(it);
    }
    return out;
}

void BufferAccount::drop(uint16_t handle) {
    auto it = taken_.find(handle);
    if (it == taken_.end()) return;
    inUse_ -= it->second.n;
    taken_.erase(it);
}

Bytes completedPackets(std::span<const std::pair<uint16_t, uint16_t>> entries) {
    Bytes b{0x04, 0x13, static_cast<uint8_t>(1 + 4 * entries.size()), static_cast<uint8_t>(entries.size())};
    for (auto& [h, n] : entries) base::ByteWriter(b).u16(h).u16(n);
    return b;
}

std::vector<Bytes> signalingRejects(std::span<const uint8_t> payload) {
    std::vector<Bytes> out;
    base::ByteReader rd(payload);
    while (rd.remaining() >= 4) {
        const uint8_t code = rd.u8(), id = rd.u8();
        const uint16_t len = rd.u16();
        if (rd.remaining() < len) break;
        rd.skip(len);
        if (code == 0x01 || code == 0x07 || code == 0x13 || code == 0x15 || code == 0x16) continue;
        out.push_back(Bytes{0x01, id, 0x02, 0x00, 0x00, 0x00});
    }
    return out;
}

Reassembler::Result Reassembler::feed(uint8_t pb, std::span<const uint8_t> data) {
    Result r;
    if (pb == kPbContinuing) {
        if (!started_) {
            r.problem = fmt::format("continuing fragment of {} bytes without a start, dropped", data.size());
            return r;
        }
    } else {
        if (started_)
            r.problem = fmt::format("frame cut off after {} bytes by a new start, dropped", buf_.size());
        buf_.clear();
        started_ = true;
    }
    buf_.insert(buf_.end(), data.begin(), data.end());
    if (buf_.size() < 4) return r;  // the length field itself may be split
    const std::size_t want = 4u + base::le16(buf_.data());
    if (buf_.size() > want) {
        r.problem = fmt::format("{} bytes of data for a {}-byte frame, dropped", buf_.size(), want);
    } else if (buf_.size() == want) {
        r.frame = std::move(buf_);
    } else {
        return r;
    }
    buf_.clear();
    started_ = false;
    return r;
}

}  // namespace sim
