// The ATT server's input: request PDUs from a peer, several per input, over
// a database with static, dynamic, write-only, notify and indicate
// characteristics (the default services in front). Each input runs one
// server on an in-memory link: its PDUs are read in order, then the link
// ends. The server's Loop must return (every task it started joined), and
// every answer must fit the MTU the link had when it was written.
//
// Input: a run of PDUs, each a length byte and that many bytes; a length of
// 0 is an empty read, which ends the link there.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "ble/att/server.h"
#include "ble/gatt/server.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

void must(bool ok) {
    if (!ok) __builtin_trap();
}

// Reads what the input holds, then fails; writes are checked, not kept.
class Link final : public ble::Conn {
public:
    void push(Bytes b) {
        std::lock_guard lk(mu_);
        in_.push_back(std::move(b));
        cv_.notify_all();
    }
    void endInput() {
        std::lock_guard lk(mu_);
        ended_ = true;
        cv_.notify_all();
    }

    base::Error Close() override {
        endInput();
        return {};
    }
    base::Context Context() const override { return base::Context::background(); }
    base::Event& Disconnected() override { return disconnected_; }
    ble::AddrPtr LocalAddr() const override { return nullptr; }
    ble::AddrPtr RemoteAddr() const override { return nullptr; }
    int ReadRSSI() override { return 0; }
    void SetContext(base::Context) override {}
    int RxMTU() const override { return rx_; }
    int TxMTU() const override { return tx_; }
    void SetRxMTU(int mtu) override { rx_ = mtu; }
    void SetTxMTU(int mtu) override { tx_ = mtu; }

    base::Result<std::size_t> Read(std::span<uint8_t> b) override {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return ended_ || !in_.empty(); });
        if (in_.empty()) return base::ErrClosed();
        Bytes p = std::move(in_.front());
        in_.pop_front();
        const std::size_t n = std::min(p.size(), b.size());
        std::copy_n(p.begin(), n, b.begin());
        return n;
    }

    base::Result<std::size_t> Write(std::span<const uint8_t> b) override {
        must(!b.empty());
        const bool fromHandler = b[0] == 0x1B || b[0] == 0x1D;
        // An answer is built for the MTU in force; a notification may race
        // a change of it, and then fails as a real link fails it.
        if (b.size() > std::size_t(tx_.load())) {
            must(fromHandler);
            return base::Error("payload exceeds mtu");
        }
        if (!fromHandler && b[0] == 0x01) must(b.size() == 5);
        return b.size();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Bytes> in_;
    bool ended_ = false;
    std::atomic<int> rx_{ble::att::kDefaultMTU}, tx_{ble::att::kDefaultMTU};
    base::Event disconnected_;
};

// Each subscription sends one value at once, then waits for its end.
std::shared_ptr<ble::NotifyHandler> sender(std::size_t n) {
    return std::make_shared<ble::NotifyHandlerFunc>([n](const ble::Request&, ble::Notifier& nt) {
        const Bytes v(n, 0x5A);
        (void)nt.Write(v);
        nt.Context().done().wait();
    });
}

std::shared_ptr<const ble::att::DB> database() {
    auto svcs = ble::gatt::defaultServicesWithHandler("fuzz", nullptr);
    auto s = ble::NewService(ble::UUID16(0xFFF0));
    s->NewCharacteristic(ble::UUID16(0xFFF1))->SetValue(Bytes(600, 0x11));
    auto dyn = s->NewCharacteristic(ble::UUID16(0xFFF2));
    dyn->HandleRead(std::make_shared<ble::ReadHandlerFunc>([](const ble::Request& r, ble::ResponseWriter& w) {
        if (r.Offset() > 100) {
            w.SetStatus(ble::ATTError::InvalidOffset);
            return;
        }
        const Bytes v(std::size_t(100 - r.Offset()), 0x22);
        (void)w.Write(v);  // too long for a small MTU: refused, nothing written
    }));
    dyn->HandleWrite(std::make_shared<ble::WriteHandlerFunc>([](const ble::Request& r, ble::ResponseWriter& w) {
        if (!r.Data().empty() && r.Data()[0] == 0xEE) w.SetStatus(ble::ATTError(0x80));
    }));
    dyn->NewDescriptor(ble::UUID16(0x2901))->SetValue(Bytes{'d'});
    s->NewCharacteristic(ble::UUID16(0xFFF3))
        ->HandleWrite(std::make_shared<ble::WriteHandlerFunc>([](const ble::Request&, ble::ResponseWriter&) {}));
    s->NewCharacteristic(ble::UUID16(0xFFF4))->HandleNotify(sender(300));
    s->NewCharacteristic(ble::UUID16(0xFFF5))->HandleIndicate(sender(10));
    auto both = s->NewCharacteristic(ble::UUID16(0xFFF6));
    both->HandleNotify(sender(1));
    both->HandleIndicate(sender(1));
    s->NewCharacteristic(*ble::UUID::fromBytes(Bytes(16, 0x33)))->SetValue(Bytes{});
    svcs.push_back(s);
    return ble::att::NewDB(svcs, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto db = database();
    auto link = std::make_shared<Link>();
    link->SetRxMTU(ble::att::kMaxMTU);
    auto srv = ble::att::NewServer(db, link, ble::att::Settings{.indicationTimeout = 20ms});
    must(bool(srv));
    std::thread loop([s = *srv] { s->Loop(); });

    std::size_t at = 0;
    while (at < size) {
        const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
        link->push(Bytes(data + at + 1, data + at + 1 + n));
        at += 1 + n;
    }
    link->endInput();
    loop.join();  // Loop returns only once the receive task and every handler have ended
    return 0;
}
