// HCI command records and the records of their return parameters.
//
// A command record knows its opcode, its parameter length and how to write
// its parameters (packed, little-endian) into a caller's buffer; the engine
// puts the packet header in front. Records are plain aggregates so callers
// can write `LESetScanEnable{.LEScanEnable = 1, .FilterDuplicates = 1}`.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace ble::hci::cmd {

// A device address in controller order: least significant byte first.
using Addr = std::array<uint8_t, 6>;

// Marshal into a buffer smaller than Len(). Text "short buffer".
const base::Error& ErrShortBuffer();

// First byte of the packet, which tells the controller that a command follows rather than data.
inline constexpr uint8_t kCommandPacket = 0x01;
inline constexpr std::size_t kHeaderLen = 4;  // indicator, opcode (2), length

// Compile-time contract for what CommandRef can wrap. Marshal must return exactly base::Error,
// while the other results may be anything convertible.
template <class C>
concept Command = requires(const C& c, std::span<uint8_t> b) {
    { c.OpCode() } -> std::convertible_to<uint16_t>;
    { c.Len() } -> std::convertible_to<int>;
    { c.Marshal(b) } -> std::same_as<base::Error>;
    { c.String() } -> std::convertible_to<std::string_view>;
};

// The record is taken as non-const because Unmarshal fills it.
template <class R>
concept Reply = requires(R& r, std::span<const uint8_t> b) {
    { r.Unmarshal(b) } -> std::same_as<base::Error>;
};

// Non-owning handle to any command record; the record must outlive it.
class CommandRef {
public:
    // Implicit, so a record can be passed straight to a function taking a CommandRef; a temporary
    // then lives until that call's full expression ends. Leaving out CommandRef itself keeps a
    // copy pointing at the record instead of at another handle.
    template <Command C>
        requires(!std::same_as<std::remove_cvref_t<C>, CommandRef>)
    CommandRef(const C& c) : obj_(&c), ops_(&kOps<C>) {}

    // This call and the three below go through the table chosen at construction, so the caller
    // needs no template.
    uint16_t OpCode() const { return ops_->opcode(obj_); }
    int Len() const { return ops_->len(obj_); }
    base::Error Marshal(std::span<uint8_t> b) const { return ops_->marshal(obj_, b); }
    std::string_view String() const { return ops_->string(obj_); }

private:
    // A hand-made table of functions. It spares the records a virtual base, which would stop them
    // from being plain aggregates.
    struct Ops {
        uint16_t (*opcode)(const void*);
        int (*len)(const void*);
        base::Error (*marshal)(const void*, std::span<uint8_t>);
        std::string_view (*string)(const void*);
    };
    // One constant table per record type. It has static storage, so ops_ stays valid however long
    // a handle lives.
    template <class C>
    static constexpr Ops kOps{
        // The cast back to C is sound because the constructor sets obj_ and ops_ from the same
        // type.
        [](const void* p) -> uint16_t { return static_cast<const C*>(p)->OpCode(); },
        [](const void* p) -> int { return static_cast<const C*>(p)->Len(); },
        [](const void* p, std::span<uint8_t> b) { return static_cast<const C*>(p)->Marshal(b); },
        [](const void* p) -> std::string_view { return static_cast<const C*>(p)->String(); },
    };
    // Borrowed, not owned; the type is known just to the functions in ops_.
    const void* obj_;
    const Ops* ops_;
};

// Non-owning handle to any reply record.
class ReplyRef {
public:
    // Takes a non-const reference, so a temporary does not bind and the caller has a named record
    // to read the result from. The captureless lambda remembers R and converts to a plain function
    // pointer.
    template <Reply R>
        requires(!std::same_as<std::remove_cvref_t<R>, ReplyRef>)
    ReplyRef(R& r) : obj_(&r), unmarshal_([](void* p, std::span<const uint8_t> b) {
                         return static_cast<R*>(p)->Unmarshal(b);
                     }) {}

    base::Error Unmarshal(std::span<const uint8_t> b) const { return unmarshal_(obj_, b); }

private:
    // Non-const, unlike the pointer in CommandRef, since the call writes through it.
    void* obj_;
    base::Error (*unmarshal_)(void*, std::span<const uint8_t>);
};

// Writes the whole command packet (0x01, opcode, length, parameters) into
// `buf` and returns its size; fails with ErrShortBuffer when it does not fit.
base::Result<std::size_t> Packet(CommandRef c, std::span<uint8_t> buf);

// Gives a record its opcode, length, name and a declaration of Marshal, whose body is in cmd.cpp.
// The opcode is the group shifted left by 10 plus the command number, the two halves shown in the
// text: 0x08 and 0x000D give 0x2000 + 0x0D = 0x200D. The length must equal the bytes Marshal
// writes, because the buffer check trusts it. There is no trailing semicolon; the place of use
// supplies it.
#define TAVIK_HCI_CMD(op, len, text)                                 \
    static constexpr uint16_t kOpCode = op;                          \
    static constexpr int kLen = len;                                 \
    uint16_t OpCode() const { return kOpCode; }                      \
    int Len() const { return kLen; }                                 \
    std::string_view String() const { return text; }                 \
    base::Error Marshal(std::span<uint8_t> b) const

// Group 0x01 shifted is 0x0400, plus 6 gives 0x0406. The length is 2 for the handle and 1 for the
// reason.
struct Disconnect {
    uint16_t ConnectionHandle = 0;
    uint8_t Reason = 0;
    TAVIK_HCI_CMD(0x0406, 3, "Disconnect (0x01|0x0006)");
};

// A mask left at its default of 0 has no event bit set, so the caller must fill it.
struct SetEventMask {
    uint64_t EventMask = 0;
    TAVIK_HCI_CMD(0x0C01, 8, "Set Event Mask (0x03|0x0001)");
};

// No parameters: the packet is 01 03 0C 00.
struct Reset {
    TAVIK_HCI_CMD(0x0C03, 0, "Reset (0x03|0x003)");
};

struct WriteLEHostSupport {
    uint8_t LESupportedHost = 0;
    uint8_t SimultaneousLEHost = 0;
    TAVIK_HCI_CMD(0x0C6D, 2, "Write LE Host Support (0x03|0x006D)");
};

// Carries no parameters; ReadBufferSizeRP has the layout of the answer.
struct ReadBufferSize {
    TAVIK_HCI_CMD(0x1005, 0, "Read Buffer Size (0x04|0x0005)");
};

struct ReadBDADDR {
    TAVIK_HCI_CMD(0x1009, 0, "Read BD_ADDR (0x04|0x0009)");
};

// The answer, ReadRSSIRP, repeats the handle before the value.
struct ReadRSSI {
    uint16_t Handle = 0;
    TAVIK_HCI_CMD(0x1405, 2, "Read RSSI (0x05|0x0005)");
};

struct LESetEventMask {
    uint64_t LEEventMask = 0;
    TAVIK_HCI_CMD(0x2001, 8, "LE Set Event Mask (0x08|0x0001)");
};

struct LEReadBufferSize {
    TAVIK_HCI_CMD(0x2002, 0, "LE Read Buffer Size (0x08|0x0002)");
};

// The fields stand in wire order. Designated initialisers must name them in this same order.
struct LESetAdvertisingParameters {
    uint16_t AdvertisingIntervalMin = 0;
    uint16_t AdvertisingIntervalMax = 0;
    uint8_t AdvertisingType = 0;
    uint8_t OwnAddressType = 0;
    uint8_t DirectAddressType = 0;
    // Takes its six bytes on the wire even when left at zero, so the length stays 15.
    Addr DirectAddress{};
    uint8_t AdvertisingChannelMap = 0;
    uint8_t AdvertisingFilterPolicy = 0;
    TAVIK_HCI_CMD(0x2006, 15, "LE Set Advertising Parameters (0x08|0x0006)");
};

struct LEReadAdvertisingChannelTxPower {
    TAVIK_HCI_CMD(0x2007, 0, "LE Read Advertising Channel Tx Power (0x08|0x0007)");
};

// Always carries all 31 data bytes; only the first AdvertisingDataLength count.
struct LESetAdvertisingData {
    uint8_t AdvertisingDataLength = 0;
    std::array<uint8_t, 31> AdvertisingData{};
    TAVIK_HCI_CMD(0x2008, 32, "LE Set Advertising Data (0x08|0x0008)");
};

// Same layout as LESetAdvertisingData: one length byte, then all 31 data bytes whatever the length
// says.
struct LESetScanResponseData {
    uint8_t ScanResponseDataLength = 0;
    std::array<uint8_t, 31> ScanResponseData{};
    TAVIK_HCI_CMD(0x2009, 32, "LE Set Scan Response Data (0x08|0x0009)");
};

// The engine sends this with 0 while a peripheral link lasts and sends its stored record again
// when the link ends.
struct LESetAdvertiseEnable {
    uint8_t AdvertisingEnable = 0;
    TAVIK_HCI_CMD(0x200A, 1, "LE Set Advertise Enable (0x08|0x000A)");
};

// Fields are written one by one, so the padding that follows LEScanType in memory does not reach
// the wire: 1 + 2 + 2 + 1 + 1 = 7.
struct LESetScanParameters {
    uint8_t LEScanType = 0;
    uint16_t LEScanInterval = 0;
    uint16_t LEScanWindow = 0;
    uint8_t OwnAddressType = 0;
    uint8_t ScanningFilterPolicy = 0;
    TAVIK_HCI_CMD(0x200B, 7, "LE Set Scan Parameters (0x08|0x000B)");
};

struct LESetScanEnable {
    uint8_t LEScanEnable = 0;
    uint8_t FilterDuplicates = 0;
    TAVIK_HCI_CMD(0x200C, 2, "LE Set Scan Enable (0x08|0x000C)");
};

// HCI::Dial copies a stored record of this type and replaces just the peer address and its type;
// the scan and connection timing come from the stored settings.
struct LECreateConnection {
    uint16_t LEScanInterval = 0;
    uint16_t LEScanWindow = 0;
    uint8_t InitiatorFilterPolicy = 0;
    uint8_t PeerAddressType = 0;
    // Least significant byte first, so an address in display order must be converted before it is
    // put here.
    Addr PeerAddress{};
    uint8_t OwnAddressType = 0;
    uint16_t ConnIntervalMin = 0;
    uint16_t ConnIntervalMax = 0;
    uint16_t ConnLatency = 0;
    uint16_t SupervisionTimeout = 0;
    uint16_t MinimumCELength = 0;
    uint16_t MaximumCELength = 0;
    TAVIK_HCI_CMD(0x200D, 25, "LE Create Connection (0x08|0x000D)");
};

// Has no handle, because a connection still being made does not have one yet.
struct LECreateConnectionCancel {
    TAVIK_HCI_CMD(0x200E, 0, "LE Create Connection Cancel (0x08|0x000E)");
};

// Seven two-byte fields make the 14 bytes. The last six have the same order as the end of
// LECreateConnection.
struct LEConnectionUpdate {
    uint16_t ConnectionHandle = 0;
    uint16_t ConnIntervalMin = 0;
    uint16_t ConnIntervalMax = 0;
    uint16_t ConnLatency = 0;
    uint16_t SupervisionTimeout = 0;
    uint16_t MinimumCELength = 0;
    uint16_t MaximumCELength = 0;
    TAVIK_HCI_CMD(0x2013, 14, "LE Connection Update (0x08|0x0013)");
};

// Tells the controller that the host has no key for this link.
struct LELongTermKeyRequestNegativeReply {
    uint16_t ConnectionHandle = 0;
    TAVIK_HCI_CMD(0x201B, 2, "LE Long Term Key Request Negative Reply (0x08|0x001B)");
};

#undef TAVIK_HCI_CMD

// Reply records: Unmarshal reads the fields in order from the return
// parameters of Command Complete, fails when they are too few and ignores
// any bytes beyond the record.

struct SetEventMaskRP {
    // Comes first in each of these reply records; a successful Unmarshal says that the bytes were
    // there, not that this is zero.
    uint8_t Status = 0;
    // On failure the record keeps its earlier values.
    base::Error Unmarshal(std::span<const uint8_t> b);
};

struct WriteLEHostSupportRP {
    uint8_t Status = 0;
    base::Error Unmarshal(std::span<const uint8_t> b);
};

struct ReadBufferSizeRP {
    uint8_t Status = 0;
    uint16_t HCACLDataPacketLength = 0;
    // One byte on the wire, unlike the ACL length above it.
    uint8_t HCSynchronousDataPacketLength = 0;
    uint16_t HCTotalNumACLDataPackets = 0;
    uint16_t HCTotalNumSynchronousDataPackets = 0;
    base::Error Unmarshal(std::span<const uint8_t> b);
};

struct ReadBDADDRRP {
    uint8_t Status = 0;
    Addr BDADDR{};  // least significant byte first
    base::Error Unmarshal(std::span<const uint8_t> b);
};

struct ReadRSSIRP {
    uint8_t Status = 0;
    uint16_t ConnectionHandle = 0;
    // Signed, so typical readings are negative numbers.
    int8_t RSSI = 0;
    base::Error Unmarshal(std::span<const uint8_t> b);
};

struct LESetEventMaskRP {
    uint8_t Status = 0;
    base::Error Unmarshal(std::span<const uint8_t> b);
};

struct LEReadBufferSizeRP {
    uint8_t Status = 0;
    uint16_t HCLEDataPacketLength = 0;
    // One byte here, while ReadBufferSizeRP counts its ACL packets in two.
    uint8_t HCTotalNumLEDataPackets = 0;
    base::Error Unmarshal(std::span<const uint8_t> b);
};

struct LEReadAdvertisingChannelTxPowerRP {
    uint8_t Status = 0;
    int8_t TransmitPowerLevel = 0;  // dBm
    base::Error Unmarshal(std::span<const uint8_t> b);
};

}  // namespace ble::hci::cmd
