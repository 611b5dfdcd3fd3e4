// The GATT server of one device: the services it offers as a peripheral,
// the mandatory Generic Access and Generic Attribute services first, and the
// attribute database built from them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "ble/att/db.h"
#include "ble/gatt.h"
#include "ble/handler.h"

namespace ble::gatt {

class Server {
public:
    Server(std::string name, std::vector<std::shared_ptr<Service>> svcs, std::shared_ptr<const att::DB> db);

    // The lock that service changes and the creation of a connection's ATT
    // server take, so that a connection gets a whole database.
    void Lock() { mu_.lock(); }
    void Unlock() { mu_.unlock(); }

    // Each changes the list, then rebuilds the database from it; links
    // already served keep the database they started with.
    base::Error AddService(const std::shared_ptr<Service>& s);
    base::Error RemoveAllServices();
    base::Error SetServices(const std::vector<std::shared_ptr<Service>>& ss);

    std::shared_ptr<const att::DB> DB() const;
    const std::string& Name() const { return name_; }
    std::vector<std::shared_ptr<Service>> Services() const;

private:
    void rebuild();  // under mu_

    mutable std::mutex mu_;
    const std::string name_;
    std::vector<std::shared_ptr<Service>> svcs_;
    // Read without mu_ (servers are created under it, but DB() may be
    // called from anywhere).
    mutable std::mutex dbMu_;
    std::shared_ptr<const att::DB> db_;
};

// Generic Access (name, appearance, privacy flag, reconnection address,
// preferred connection parameters) and Generic Attribute (Service Changed,
// indicated by `h`, or by defaultHanderFunc when `h` is null), made afresh.
std::vector<std::shared_ptr<Service>> defaultServicesWithHandler(const std::string& name,
                                                                 std::shared_ptr<NotifyHandler> h);

// Serves the default services; never fails.
base::Result<std::shared_ptr<Server>> NewServerWithNameAndHandler(const std::string& name,
                                                                  std::shared_ptr<NotifyHandler> h);

// Service Changed's handler while nothing indicates a change: waits until
// the peer unsubscribes or the link ends.
void defaultHanderFunc(const Request& req, Notifier& n);

}  // namespace ble::gatt
