#include "ble/gatt.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ble {

void programmingError(std::string_view text) {
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s\n", int(text.size()), text.data());
    std::fflush(stderr);
    std::abort();
}

std::shared_ptr<Service> NewService(const UUID& u) {
    auto s = std::make_shared<Service>();
    s->UUID = u;
    return s;
}

std::shared_ptr<Characteristic> NewCharacteristic(const UUID& u) {
    auto c = std::make_shared<Characteristic>();
    c->UUID = u;
    return c;
}

std::shared_ptr<Descriptor> NewDescriptor(const UUID& u) {
    auto d = std::make_shared<Descriptor>();
    d->UUID = u;
    return d;
}

std::shared_ptr<Characteristic> Service::AddCharacteristic(std::shared_ptr<Characteristic> c) {
    for (const auto& x : Characteristics)
        if (x->UUID == c->UUID)
            programmingError("service already contains a characteristic with UUID " + c->UUID.String());
    Characteristics.push_back(c);
    return c;
}

std::shared_ptr<Characteristic> Service::NewCharacteristic(const ble::UUID& u) {
    return AddCharacteristic(ble::NewCharacteristic(u));
}

std::shared_ptr<Descriptor> Characteristic::AddDescriptor(std::shared_ptr<Descriptor> d) {
    for (const auto& x : Descriptors)
        if (x->UUID == d->UUID)
            programmingError("characteristic already contains a descriptor with UUID " + d->UUID.String());
    Descriptors.push_back(d);
    return d;
}

std::shared_ptr<Descriptor> Characteristic::NewDescriptor(const ble::UUID& u) {
    return AddDescriptor(ble::NewDescriptor(u));
}

Characteristic& Characteristic::SetValue(std::span<const uint8_t> b) {
    if (ReadHandler) programmingError("charactristic has been configured with a read handler");
    Property |= kCharRead;
    Value.emplace(b.begin(), b.end());
    return *this;
}

Characteristic& Characteristic::HandleRead(std::shared_ptr<ble::ReadHandler> h) {
    if (Value) programmingError("charactristic has been configured with a static value");
    Property |= kCharRead;
    ReadHandler = std::move(h);
    return *this;
}

Characteristic& Characteristic::HandleWrite(std::shared_ptr<ble::WriteHandler> h) {
    Property |= kCharWriteNR | kCharWrite;
    WriteHandler = std::move(h);
    return *this;
}

Characteristic& Characteristic::HandleNotify(std::shared_ptr<ble::NotifyHandler> h) {
    Property |= kCharNotify;
    NotifyHandler = std::move(h);
    return *this;
}

Characteristic& Characteristic::HandleIndicate(std::shared_ptr<ble::NotifyHandler> h) {
    Property |= kCharIndicate;
    IndicateHandler = std::move(h);
    return *this;
}

Descriptor& Descriptor::SetValue(std::span<const uint8_t> b) {
    if (ReadHandler) programmingError("descriptor has been configured with a read handler");
    Property |= kCharRead;
    Value.emplace(b.begin(), b.end());
    return *this;
}

Descriptor& Descriptor::HandleRead(std::shared_ptr<ble::ReadHandler> h) {
    if (Value) programmingError("descriptor has been configured with a static value");
    Property |= kCharRead;
    ReadHandler = std::move(h);
    return *this;
}

Descriptor& Descriptor::HandleWrite(std::shared_ptr<ble::WriteHandler> h) {
    Property |= kCharWriteNR | kCharWrite;
    WriteHandler = std::move(h);
    return *this;
}

}  // namespace ble
