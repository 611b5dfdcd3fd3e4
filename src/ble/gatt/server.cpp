#include "ble/gatt/server.h"

#include <cstdint>

#include "base/log.h"
#include "base/ratelimit.h"
#include "ble/conn.h"

namespace ble::gatt {

namespace {

std::shared_ptr<NotifyHandler> defaultHandler() {
    static const std::shared_ptr<NotifyHandler> h = std::make_shared<NotifyHandlerFunc>(defaultHanderFunc);
    return h;
}

}  // namespace

void defaultHanderFunc(const Request& req, Notifier& n) {
    // A peer may toggle the configuration as fast as it likes: the lines
    // share its link's budget.
    auto c = req.Conn();
    std::shared_ptr<base::RateLimit> diag = c ? c->Diag() : nullptr;
    auto allow = [&] { return !diag || diag->allow(); };
    if (allow()) base::plog("TODO: indicate client when the services are changed");
    n.Context().done().wait();
    if (allow()) base::plog("count: Notification unsubscribed");
}

std::vector<std::shared_ptr<Service>> defaultServicesWithHandler(const std::string& name,
                                                                 std::shared_ptr<NotifyHandler> h) {
    auto gap = NewService(GAPUUID);
    const std::vector<uint8_t> nameBytes(name.begin(), name.end());
    gap->NewCharacteristic(DeviceNameUUID)->SetValue(nameBytes);
    gap->NewCharacteristic(AppearanceUUID)->SetValue(std::vector<uint8_t>{0x00, 0x80});
    gap->NewCharacteristic(PeripheralPrivacyUUID)->SetValue(std::vector<uint8_t>{0x00});
    gap->NewCharacteristic(ReconnectionAddrUUID)->SetValue(std::vector<uint8_t>(6, 0x00));
    // Intervals 6 and 6 (x 1.25 ms), latency 0, supervision time-out 2000 (x 10 ms).
    gap->NewCharacteristic(PeferredParamsUUID)
        ->SetValue(std::vector<uint8_t>{0x06, 0x00, 0x06, 0x00, 0x00, 0x00, 0xD0, 0x07});

    auto gatt = NewService(GATTUUID);
    gatt->NewCharacteristic(ServiceChangedUUID)->HandleIndicate(h ? std::move(h) : defaultHandler());
    return {gap, gatt};
}

base::Result<std::shared_ptr<Server>> NewServerWithNameAndHandler(const std::string& name,
                                                                  std::shared_ptr<NotifyHandler> h) {
    // The first database comes from a set of its own, made without `h`.
    auto db = att::NewDB(defaultServicesWithHandler(name, nullptr), 1);
    return std::make_shared<Server>(name, defaultServicesWithHandler(name, std::move(h)), std::move(db));
}

Server::Server(std::string name, std::vector<std::shared_ptr<Service>> svcs, std::shared_ptr<const att::DB> db)
    : name_(std::move(name)), svcs_(std::move(svcs)), db_(std::move(db)) {}

std::shared_ptr<const att::DB> Server::DB() const {
    std::lock_guard lk(dbMu_);
    return db_;
}

std::vector<std::shared_ptr<Service>> Server::Services() const {
    std::lock_guard lk(mu_);
    return svcs_;
}

void Server::rebuild() {
    auto db = att::NewDB(svcs_, 1);
    std::lock_guard lk(dbMu_);
    db_ = std::move(db);
}

base::Error Server::AddService(const std::shared_ptr<Service>& s) {
    std::lock_guard lk(mu_);
    svcs_.push_back(s);
    rebuild();
    return {};
}

base::Error Server::RemoveAllServices() {
    std::lock_guard lk(mu_);
    svcs_ = defaultServicesWithHandler(name_, nullptr);
    rebuild();
    return {};
}

base::Error Server::SetServices(const std::vector<std::shared_ptr<Service>>& ss) {
    std::lock_guard lk(mu_);
    svcs_ = defaultServicesWithHandler(name_, nullptr);
    svcs_.insert(svcs_.end(), ss.begin(), ss.end());
    rebuild();
    return {};
}

}  // namespace ble::gatt
