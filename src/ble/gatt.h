// GATT records shared by the client (filled from a discovered peer) and the
// server (built with the builders below). Records are shared by reference
// and carry no lock: their owners serialise access.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ble/handler.h"
#include "ble/uuid.h"

namespace ble {

// Characteristic property bits.
using Property = int;
inline constexpr Property kCharBroadcast = 0x01;
inline constexpr Property kCharRead = 0x02;
inline constexpr Property kCharWriteNR = 0x04;
inline constexpr Property kCharWrite = 0x08;
inline constexpr Property kCharNotify = 0x10;
inline constexpr Property kCharIndicate = 0x20;
inline constexpr Property kCharSignedWrite = 0x40;
inline constexpr Property kCharExtended = 0x80;

struct Descriptor {
    ble::UUID UUID;
    ble::Property Property = 0;
    uint16_t Handle = 0;
    std::optional<std::vector<uint8_t>> Value;
    std::shared_ptr<ble::ReadHandler> ReadHandler;
    std::shared_ptr<ble::WriteHandler> WriteHandler;

    // Builders; misuse stops the process.
    Descriptor& SetValue(std::span<const uint8_t> b);
    Descriptor& HandleRead(std::shared_ptr<ble::ReadHandler> h);
    Descriptor& HandleWrite(std::shared_ptr<ble::WriteHandler> h);
};

struct Characteristic {
    ble::UUID UUID;
    ble::Property Property = 0;
    ble::Property Secure = 0;
    std::vector<std::shared_ptr<Descriptor>> Descriptors;
    std::shared_ptr<Descriptor> CCCD;
    std::optional<std::vector<uint8_t>> Value;
    std::shared_ptr<ble::ReadHandler> ReadHandler;
    std::shared_ptr<ble::WriteHandler> WriteHandler;
    std::shared_ptr<ble::NotifyHandler> NotifyHandler;
    std::shared_ptr<ble::NotifyHandler> IndicateHandler;
    uint16_t Handle = 0;
    uint16_t ValueHandle = 0;
    uint16_t EndHandle = 0;

    // Appends `d`; a second descriptor with the same UUID stops the process.
    std::shared_ptr<Descriptor> AddDescriptor(std::shared_ptr<Descriptor> d);
    std::shared_ptr<Descriptor> NewDescriptor(const ble::UUID& u);

    Characteristic& SetValue(std::span<const uint8_t> b);
    Characteristic& HandleRead(std::shared_ptr<ble::ReadHandler> h);
    Characteristic& HandleWrite(std::shared_ptr<ble::WriteHandler> h);
    Characteristic& HandleNotify(std::shared_ptr<ble::NotifyHandler> h);
    Characteristic& HandleIndicate(std::shared_ptr<ble::NotifyHandler> h);
};

struct Service {
    ble::UUID UUID;
    std::vector<std::shared_ptr<Characteristic>> Characteristics;
    uint16_t Handle = 0;
    uint16_t EndHandle = 0;

    // Appends `c`; a second characteristic with the same UUID stops the process.
    std::shared_ptr<Characteristic> AddCharacteristic(std::shared_ptr<Characteristic> c);
    std::shared_ptr<Characteristic> NewCharacteristic(const ble::UUID& u);
};

std::shared_ptr<Service> NewService(const UUID& u);
std::shared_ptr<Characteristic> NewCharacteristic(const UUID& u);
std::shared_ptr<Descriptor> NewDescriptor(const UUID& u);

// Stops the process with `text` on standard error: misuse of the builders
// is a fault of the code that assembles a service, never of peer input.
[[noreturn]] void programmingError(std::string_view text);

}  // namespace ble
