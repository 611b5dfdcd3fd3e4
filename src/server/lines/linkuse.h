// A node connection's GATT client as the gateway keeps it in the anchor's
// slot: it notes when the link was made and when a client of the gateway
// last asked something over it, so that open links can be listed with their
// idle time and a forgotten one closed before it holds a slot for good.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/timedmutex.h"
#include "base/waiter.h"
#include "ble/client.h"

namespace server {

class UsedClient final : public ble::Client {
public:
    UsedClient(std::shared_ptr<ble::Client> inner, std::string anchorID);

    const std::string& anchorID() const { return anchor_; }
    // When the link was made, ms since the Unix epoch.
    int64_t since() const { return since_; }
    // When the last request ended (or began, while one runs).
    base::TimePoint lastUse() const;
    // A request runs or a subscription is held: the link is not idle.
    bool inUse() const;
    // Asked to end, or ended: its entry in the slot is about to go.
    bool closing();

    ble::AddrPtr Addr() const override { return c_->Addr(); }
    base::Error CancelConnection() override;
    base::Error ClearSubscriptions() override;
    std::shared_ptr<ble::Conn> Conn() const override { return c_->Conn(); }
    base::Event& Disconnected() override { return c_->Disconnected(); }
    base::Result<std::vector<std::shared_ptr<ble::Characteristic>>> DiscoverCharacteristics(
        const ble::UUIDFilter& filter, const std::shared_ptr<ble::Service>& s) override;
    base::Result<std::vector<std::shared_ptr<ble::Descriptor>>> DiscoverDescriptors(
        const ble::UUIDFilter& filter, const std::shared_ptr<ble::Characteristic>& c) override;
    base::Result<std::vector<std::shared_ptr<ble::Service>>> DiscoverIncludedServices(
        const ble::UUIDFilter& filter, const std::shared_ptr<ble::Service>& s) override;
    base::Result<std::shared_ptr<ble::Profile>> DiscoverProfile(bool force) override;
    base::Result<std::vector<std::shared_ptr<ble::Service>>> DiscoverServices(const ble::UUIDFilter& filter) override;
    base::Result<int> ExchangeMTU(int mtu) override;
    std::string Name() const override { return c_->Name(); }
    std::shared_ptr<ble::Profile> Profile() const override { return c_->Profile(); }
    base::Result<std::vector<uint8_t>> ReadCharacteristic(const std::shared_ptr<ble::Characteristic>& c) override;
    base::Result<std::vector<uint8_t>> ReadDescriptor(const std::shared_ptr<ble::Descriptor>& d) override;
    base::Result<std::vector<uint8_t>> ReadLongCharacteristic(const std::shared_ptr<ble::Characteristic>& c) override;
    int ReadRSSI() override;
    base::Error Subscribe(const std::shared_ptr<ble::Characteristic>& c, bool ind, ble::NotificationHandler h) override;
    base::Error Unsubscribe(const std::shared_ptr<ble::Characteristic>& c, bool ind) override;
    base::Error WriteCharacteristic(const std::shared_ptr<ble::Characteristic>& c, std::span<const uint8_t> v,
                                    bool noRsp) override;
    base::Error WriteDescriptor(const std::shared_ptr<ble::Descriptor>& d, std::span<const uint8_t> v) override;

private:
    // Stamps the start and the end of one request.
    class Use;

    std::shared_ptr<ble::Client> c_;
    const std::string anchor_;
    const int64_t since_;
    std::atomic<int64_t> last_;  // steady clock, ns
    std::atomic<int> running_{0};
    std::atomic<bool> closing_{false};
    mutable std::mutex mu_;
    std::set<std::pair<uint16_t, bool>> subs_;  // value handle, indication
};

// Waits for the link's end, closing it once nobody used it for `idle`
// (zero: never); the close takes the anchor's command lock `cmdMu` without
// waiting for it (a command that holds it is a use). True when the link
// ended, false when `stopping` was set first.
bool waitEndClosingIdle(UsedClient& c, base::Event& stopping, base::Duration idle, base::TimedMutex& cmdMu);

}  // namespace server

namespace server {

class Server;

// One open node connection, as listed.
struct OpenLink {
    std::string anchorID;  // "line1-03"
    std::string mac;
    int64_t since = 0;   // ms since the Unix epoch
    int mtu = 0;         // the ATT MTU it sends with
    int64_t idleMs = 0;  // since the last request ended
    bool inUse = false;  // a request runs or a subscription is held
};

// Every node connection of every line, by anchor and MAC; takes the gateway lock for the copy.
std::vector<OpenLink> openLinks(Server& s);

}  // namespace server
