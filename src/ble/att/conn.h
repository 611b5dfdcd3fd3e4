// The connection as a server's handlers see it: the link itself (every
// operation passes through) and the subscriptions its peer made.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "ble/conn.h"
#include "ble/const.h"
#include "ble/handler.h"

namespace ble::att {

class Server;

// The budget for diagnostics about what the peer on `c` sends: its anchor's,
// or one shared by the links that bring none (made at its first use).
std::shared_ptr<base::RateLimit> diagOf(const ble::Conn& c);

class conn final : public ble::Conn {
public:
    conn(std::shared_ptr<ble::Conn> l2c, std::shared_ptr<CCCTable> cccs)
        : cccs(std::move(cccs)), l2c_(std::move(l2c)) {}

    base::Error Close() override { return l2c_->Close(); }
    base::Context Context() const override { return l2c_->Context(); }
    base::Event& Disconnected() override { return l2c_->Disconnected(); }
    AddrPtr LocalAddr() const override { return l2c_->LocalAddr(); }
    base::Result<std::size_t> Read(std::span<uint8_t> b) override { return l2c_->Read(b); }
    int ReadRSSI() override { return l2c_->ReadRSSI(); }
    AddrPtr RemoteAddr() const override { return l2c_->RemoteAddr(); }
    int RxMTU() const override { return l2c_->RxMTU(); }
    void SetContext(base::Context ctx) override { l2c_->SetContext(std::move(ctx)); }
    void SetRxMTU(int mtu) override { l2c_->SetRxMTU(mtu); }
    void SetTxMTU(int mtu) override { l2c_->SetTxMTU(mtu); }
    int TxMTU() const override { return l2c_->TxMTU(); }
    base::Result<std::size_t> Write(std::span<const uint8_t> b) override { return l2c_->Write(b); }
    std::shared_ptr<base::RateLimit> Diag() const override { return diagOf(*l2c_); }

    // A handler may keep this connection past its server.
    std::weak_ptr<Server> svr;
    // Declaration handle -> configuration value; the notifiers of enabled
    // notifications (nn) and indications (in). Touched by the server's main
    // task only.
    std::shared_ptr<CCCTable> cccs;
    std::map<uint16_t, std::shared_ptr<Notifier>> nn, in;

private:
    std::shared_ptr<ble::Conn> l2c_;
};

}  // namespace ble::att
