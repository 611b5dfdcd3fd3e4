// The GATT client of one connection where we are the central: discovery into
// Profile records, reads, writes and subscriptions over one ATT client.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/waiter.h"
#include "ble/att/client.h"
#include "ble/client.h"

namespace ble::gatt {

struct Settings {
    base::Duration requestTimeout = std::chrono::seconds(30);  // ATT request time-out
};

// Starts the ATT receive task; never fails. Destroying the last reference
// while the connection is open closes it.
std::shared_ptr<ble::Client> NewClient(std::shared_ptr<ble::Conn> conn, Settings s = {});

class Client final : public ble::Client, public att::NotificationHandler, public std::enable_shared_from_this<Client> {
public:
    Client(std::shared_ptr<ble::Conn> conn, Settings s);
    ~Client() override;

    AddrPtr Addr() const override;
    base::Error CancelConnection() override;
    base::Error ClearSubscriptions() override;
    std::shared_ptr<ble::Conn> Conn() const override { return conn_; }
    base::Event& Disconnected() override { return conn_->Disconnected(); }
    base::Result<std::vector<std::shared_ptr<Characteristic>>> DiscoverCharacteristics(
        const UUIDFilter& filter, const std::shared_ptr<Service>& s) override;
    base::Result<std::vector<std::shared_ptr<Descriptor>>> DiscoverDescriptors(
        const UUIDFilter& filter, const std::shared_ptr<Characteristic>& c) override;
    base::Result<std::vector<std::shared_ptr<Service>>> DiscoverIncludedServices(
        const UUIDFilter& filter, const std::shared_ptr<Service>& s) override;
    base::Result<std::shared_ptr<ble::Profile>> DiscoverProfile(bool force) override;
    base::Result<std::vector<std::shared_ptr<Service>>> DiscoverServices(const UUIDFilter& filter) override;
    base::Result<int> ExchangeMTU(int mtu) override;
    std::string Name() const override;
    std::shared_ptr<ble::Profile> Profile() const override;
    base::Result<std::vector<uint8_t>> ReadCharacteristic(const std::shared_ptr<Characteristic>& c) override;
    base::Result<std::vector<uint8_t>> ReadDescriptor(const std::shared_ptr<Descriptor>& d) override;
    base::Result<std::vector<uint8_t>> ReadLongCharacteristic(const std::shared_ptr<Characteristic>& c) override;
    int ReadRSSI() override;
    base::Error Subscribe(const std::shared_ptr<Characteristic>& c, bool ind, ble::NotificationHandler h) override;
    base::Error Unsubscribe(const std::shared_ptr<Characteristic>& c, bool ind) override;
    base::Error WriteCharacteristic(const std::shared_ptr<Characteristic>& c, std::span<const uint8_t> v,
                                    bool noRsp) override;
    base::Error WriteDescriptor(const std::shared_ptr<Descriptor>& d, std::span<const uint8_t> v) override;

    void HandleNotification(std::span<const uint8_t> pdu) override;

private:
    friend std::shared_ptr<ble::Client> NewClient(std::shared_ptr<ble::Conn>, Settings);

    struct sub {
        uint16_t cccdh = 0;
        uint16_t ccc = 0;
        ble::NotificationHandler nHandler;
        ble::NotificationHandler iHandler;
    };

    base::Error discoverServices(ble::Profile& p, const UUIDFilter& filter);
    base::Error discoverCharacteristics(const UUIDFilter& filter, Service& s);
    base::Error discoverDescriptors(const UUIDFilter& filter, Characteristic& c);
    base::Error writeLong(uint16_t handle, std::span<const uint8_t> v, std::size_t mtu);
    base::Error setSub(const Characteristic& c, bool ind, ble::NotificationHandler h, bool on);

    mutable std::shared_mutex mu_;
    std::shared_ptr<ble::Profile> profile_;
    std::string name_;
    std::map<uint16_t, sub> subs_;
    std::shared_ptr<ble::Conn> conn_;
    // Last, so that it goes first: its tasks end before the rest is freed.
    std::unique_ptr<att::Client> ac_;
};

}  // namespace ble::gatt
