/*
 * Turns HCI command records into bytes and return parameters back into records. Packet writes the
 * four header bytes and then calls the record's own Marshal for the rest, while replies take the
 * opposite path through Unmarshal. Both directions check the size once, in the marshal and
 * unmarshal templates, before a per-record lambda touches any byte. The lambdas therefore hold
 * just the wire order of the fields, and their byte total must match the length declared in the
 * record or the size passed to unmarshal. No state is kept between calls.
 */
#include "ble/hci/cmd/cmd.h"

#include <string>

#include "base/bytes.h"

namespace ble::hci::cmd {

// The function-local static is set up on first use, and C++ makes that thread-safe. It also keeps
// the sentinel independent of initialisation order across source files.
const base::Error& ErrShortBuffer() {
    static const base::Error& e = base::Error::sentinel("short buffer");
    return e;
}

namespace {

// Sequential little-endian writes into a buffer whose size was checked once.
class Put {
public:
    // Holds no end pointer, so the caller must have proved that the whole write fits.
    explicit Put(uint8_t* p) : p_(p) {}
    // Returning the object lets writes be chained, and the chain order is the wire order.
    Put& u8(uint8_t v) {
        *p_++ = v;
        return *this;
    }
    // Written byte by byte, so the result does not depend on host byte order or on the alignment
    // of p_. For example 0x0406 becomes 06 04.
    Put& u16(uint16_t v) {
        p_[0] = uint8_t(v);
        p_[1] = uint8_t(v >> 8);
        p_ += 2;
        return *this;
    }
    // Byte i takes bits 8*i to 8*i+7, so bit 0 of the value lands in bit 0 of the first byte.
    Put& u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) p_[i] = uint8_t(v >> (8 * i));
        p_ += 8;
        return *this;
    }
    // Copies in array order without reversing, which is right for an Addr because it is already
    // least significant byte first.
    template <std::size_t N>
    Put& bytes(const std::array<uint8_t, N>& a) {
        for (std::size_t i = 0; i < N; ++i) p_[i] = a[i];
        p_ += N;
        return *this;
    }

private:
    // Next byte to write; each call moves it past what it wrote.
    uint8_t* p_;
};

// Common frame of the Marshal methods. The lambda must write exactly c.Len() bytes, because that
// is the size compared here.
template <class C, class F>
base::Error marshal(const C& c, std::span<uint8_t> b, F&& write) {
    // A larger buffer is accepted and its tail is left untouched. On failure nothing has been
    // written.
    if (b.size() < std::size_t(c.Len())) return ErrShortBuffer();
    Put p(b.data());
    write(p);
    return {};
}

// Names the record and both sizes, for example "ReadRSSIRP: short return parameters: want 4 bytes,
// have 1".
base::Error shortReply(std::string_view record, std::size_t want, std::size_t have) {
    return base::Error{std::string(record) + ": short return parameters: want " + std::to_string(want) +
                       " bytes, have " + std::to_string(have)};
}

// Reads a fixed-size reply; `read` runs only when every byte is there.
template <class F>
base::Error unmarshal(std::string_view record, std::size_t want, std::span<const uint8_t> b, F&& read) {
    // Checking before the reader exists means a short reply leaves the record's fields as they
    // were, never half filled.
    if (b.size() < want) return shortReply(record, want, b.size());
    base::ByteReader r(b);
    read(r);
    return {};
}

}  // namespace

// Disconnect with handle 0x0040 and reason 0x13 gives 01 06 04 03 40 00 13, and the returned size
// is 4 + 3 = 7.
base::Result<std::size_t> Packet(CommandRef c, std::span<uint8_t> buf) {
    const std::size_t n = std::size_t(c.Len());
    // Covers header and parameters together, so a buffer that is too small is refused before the
    // header is written.
    if (buf.size() < kHeaderLen + n) return ErrShortBuffer();
    // The length field is one byte, so a record's Len() must not exceed 255; the longest here is
    // 32.
    Put(buf.data()).u8(kCommandPacket).u16(c.OpCode()).u8(uint8_t(n));
    // The record sees just the space behind the header and checks it against its own length again.
    if (auto err = c.Marshal(buf.subspan(kHeaderLen))) return err;
    return kHeaderLen + n;
}

base::Error Disconnect::Marshal(std::span<uint8_t> b) const {
    return marshal(*this, b, [&](Put& p) { p.u16(ConnectionHandle).u8(Reason); });
}
base::Error SetEventMask::Marshal(std::span<uint8_t> b) const {
    return marshal(*this, b, [&](Put& p) { p.u64(EventMask); });
}
// With no parameters even an empty span passes the size check, since 0 < 0 is false, and the
// packet is the bare header.
base::Error Reset::Marshal(std::span<uint8_t> b) const {
    return marshal(*this, b, [](Put&) {});
}
base::Error WriteLEHostSupport::Marshal(std::span<uint8_t> b) const {
    return marshal(*this, b, [&](Put& p) { p.u8(LESupportedHost).u8(SimultaneousLEHost); });
}
base::Error ReadBufferSize::Marshal(std::span<uint8_t> b) const {
    return marshal(*this, b, [](Put&) {});
}
base::Error ReadBDADDR::Marshal(std::span<uint8_t> b) const {
    return marshal(*this, b, [](Put&) {});
}
base::Error ReadRSSI::Marshal(std::span<uint8_t> b) const {
    return marshal(*this, b, [&](Put& p) { p.u16(Handle); });
}
base::Error LESetEventMask::Marshal(std::span<uint8_t> b) const {
    return marshal(*this, b, [&](Put& p) { p.u64(LEEventMask); });
}
base::Error LEReadBufferSize::Marshal(std::span<uint8_t> b) const {
    return marshal(*this, b, [](Put&) {});
}
// 2 + 2 + 1 + 1 + 1 + 6 + 1 + 1 = 15 bytes, the length the record declares. A field added or
// reordered here changes the packet.
base::Error LESetAdvertisingParameters::Marshal(std::span<uint8_t> b) const {
    return marshal(*this, b, [&](Put& p) {
        p.u16(AdvertisingIntervalMin)
            .u16(AdvertisingIntervalMax)
            .u8(AdvertisingType)
            .u8(OwnAddressType)
            .u8(DirectAddressType)
            .bytes(DirectAddress)
            .u8(AdvertisingChannelMap)
            .u8(AdvertisingFilterPolicy);
    });
}
base::Error LEReadAdvertisingChannelTxPower::Marshal(std::span<uint8_t> b) const {
    return marshal(*this, b, [](Put&) {});
}
// The array goes out whole whatever the length byte says, which keeps the parameters at 1 + 31 =
// 32 bytes.
base::Error LESetAdvertisingData::Marshal(std::span<uint8_t> b) const {
    return marshal(*this, b, [&](Put& p) { p.u8(AdvertisingDataLength).bytes(AdvertisingData); });
}
base::Error LESetScanResponseData::Marshal(std::span<uint8_t> b) const {
    return marshal(*this, b, [&](Put& p) { p.u8(ScanResponseDataLength).bytes(ScanResponseData); });
}
base::Error LESetAdvertiseEnable::Marshal(std::span<uint8_t> b) const {
    return marshal(*this, b, [&](Put& p) { p.u8(AdvertisingEnable); });
}
base::Error LESetScanParameters::Marshal(std::span<uint8_t> b) const {
    return marshal(*this, b, [&](Put& p) {
        p.u8(LEScanType).u16(LEScanInterval).u16(LEScanWindow).u8(OwnAddressType).u8(ScanningFilterPolicy);
    });
}
base::Error LESetScanEnable::Marshal(std::span<uint8_t> b) const {
    return marshal(*this, b, [&](Put& p) { p.u8(LEScanEnable).u8(FilterDuplicates); });
}
// The two scan fields come first and the peer address sits in the middle: 2 + 2 + 1 + 1 + 6 + 1 +
// 6 * 2 = 25 bytes.
base::Error LECreateConnection::Marshal(std::span<uint8_t> b) const {
    return marshal(*this, b, [&](Put& p) {
        p.u16(LEScanInterval)
            .u16(LEScanWindow)
            .u8(InitiatorFilterPolicy)
            .u8(PeerAddressType)
            .bytes(PeerAddress)
            .u8(OwnAddressType)
            .u16(ConnIntervalMin)
            .u16(ConnIntervalMax)
            .u16(ConnLatency)
            .u16(SupervisionTimeout)
            .u16(MinimumCELength)
            .u16(MaximumCELength);
    });
}
base::Error LECreateConnectionCancel::Marshal(std::span<uint8_t> b) const {
    return marshal(*this, b, [](Put&) {});
}
base::Error LEConnectionUpdate::Marshal(std::span<uint8_t> b) const {
    return marshal(*this, b, [&](Put& p) {
        p.u16(ConnectionHandle)
            .u16(ConnIntervalMin)
            .u16(ConnIntervalMax)
            .u16(ConnLatency)
            .u16(SupervisionTimeout)
            .u16(MinimumCELength)
            .u16(MaximumCELength);
    });
}
base::Error LELongTermKeyRequestNegativeReply::Marshal(std::span<uint8_t> b) const {
    return marshal(*this, b, [&](Put& p) { p.u16(ConnectionHandle); });
}

base::Error SetEventMaskRP::Unmarshal(std::span<const uint8_t> b) {
    return unmarshal("SetEventMaskRP", 1, b, [&](base::ByteReader& r) { Status = r.u8(); });
}
base::Error WriteLEHostSupportRP::Unmarshal(std::span<const uint8_t> b) {
    return unmarshal("WriteLEHostSupportRP", 1, b, [&](base::ByteReader& r) { Status = r.u8(); });
}
// The sizes read are 1 + 2 + 1 + 2 + 2 = 8. The synchronous length is a single byte between
// two-byte fields, so the order of reads matters.
base::Error ReadBufferSizeRP::Unmarshal(std::span<const uint8_t> b) {
    return unmarshal("ReadBufferSizeRP", 8, b, [&](base::ByteReader& r) {
        Status = r.u8();
        HCACLDataPacketLength = r.u16();
        HCSynchronousDataPacketLength = r.u8();
        HCTotalNumACLDataPackets = r.u16();
        HCTotalNumSynchronousDataPackets = r.u16();
    });
}
base::Error ReadBDADDRRP::Unmarshal(std::span<const uint8_t> b) {
    return unmarshal("ReadBDADDRRP", 7, b, [&](base::ByteReader& r) {
        Status = r.u8();
        // The address is stored in the order received, with no reversal.
        auto a = r.bytes(6);
        for (std::size_t i = 0; i < 6; ++i) BDADDR[i] = a[i];
    });
}
base::Error ReadRSSIRP::Unmarshal(std::span<const uint8_t> b) {
    return unmarshal("ReadRSSIRP", 4, b, [&](base::ByteReader& r) {
        Status = r.u8();
        ConnectionHandle = r.u16();
        // Read as signed: byte 0xC4 gives -60, where an unsigned read would give 196.
        RSSI = r.i8();
    });
}
base::Error LESetEventMaskRP::Unmarshal(std::span<const uint8_t> b) {
    return unmarshal("LESetEventMaskRP", 1, b, [&](base::ByteReader& r) { Status = r.u8(); });
}
base::Error LEReadBufferSizeRP::Unmarshal(std::span<const uint8_t> b) {
    return unmarshal("LEReadBufferSizeRP", 4, b, [&](base::ByteReader& r) {
        Status = r.u8();
        HCLEDataPacketLength = r.u16();
        HCTotalNumLEDataPackets = r.u8();
    });
}
base::Error LEReadAdvertisingChannelTxPowerRP::Unmarshal(std::span<const uint8_t> b) {
    return unmarshal("LEReadAdvertisingChannelTxPowerRP", 2, b, [&](base::ByteReader& r) {
        Status = r.u8();
        // Signed as well, since a power level may be below zero.
        TransmitPowerLevel = r.i8();
    });
}

}  // namespace ble::hci::cmd
