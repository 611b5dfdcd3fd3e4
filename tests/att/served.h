// A server on a fake connection, and the databases the server tests use:
// the two default services alone, or followed by a service whose
// characteristics have each kind of value and handler.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/select.h"
#include "ble/att/db.h"
#include "ble/att/server.h"
#include "ble/gatt/server.h"
#include "fake_conn.h"
#include "support/wait.h"

namespace served {

using fake::Bytes;
using fake::hex;

inline Bytes iota(std::size_t n, uint8_t first) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
    return b;
}

// What the extra service's handlers saw and did, for the test to follow.
struct Probe {
    std::mutex mu;
    std::vector<Bytes> writes;  // the write-only characteristic's data, in order

    // The notify (0xFFF4) and indicate (0xFFF5) handlers: each run says it
    // started, sends every value put on its queue and reports the result,
    // and says it ended once its subscription ends.
    struct Sub {
        base::Chan<int> started{SIZE_MAX}, ended{SIZE_MAX};
        base::Chan<Bytes> send{SIZE_MAX};
        base::Chan<base::Result<std::size_t>> results{SIZE_MAX};
    };
    Sub notify, indicate;

    Bytes lastWrite() {
        std::lock_guard lk(mu);
        return writes.empty() ? Bytes{} : writes.back();
    }
    std::size_t writeCount() {
        std::lock_guard lk(mu);
        return writes.size();
    }
};

inline std::shared_ptr<ble::NotifyHandler> subHandler(Probe::Sub& s) {
    return std::make_shared<ble::NotifyHandlerFunc>([&s](const ble::Request&, ble::Notifier& n) {
        (void)s.started.trySend(1);
        for (;;) {
            std::optional<Bytes> v;
            if (base::select({base::eventCase(n.Context().done()), base::recvCase(s.send, v)}) == 0) break;
            if (v) (void)s.results.trySend(n.Write(*v));
        }
        (void)s.ended.trySend(1);
    });
}

// The 128-bit characteristic's UUID: bytes 00 01 .. 0F.
inline ble::UUID uuid128() { return *ble::UUID::fromBytes(iota(16, 0)); }

// Service 0xFFF0 from handle 0x0010 on:
//   0x0011 decl, 0x0012 0xFFF1 static 40 bytes 00..27, 0x0013 0x2901 static "long"
//   0x0014 decl, 0x0015 0xFFF2 dynamic: 30 bytes 40..5D from the request's
//                offset, as many as fit; 0x0016 0x2901 dynamic "dyn"
//   0x0017 decl, 0x0018 0xFFF3 write-only (writes go to the probe)
//   0x0019 decl, 0x001A 0xFFF4 notify,   0x001B its configuration descriptor
//   0x001C decl, 0x001D 0xFFF5 indicate, 0x001E its configuration descriptor
//   0x001F decl, 0x0020 0xFFF6 read handler that fails with 0x80
//   0x0021 decl, 0x0022 128-bit UUID, static 01
inline std::shared_ptr<ble::Service> extraService(Probe& p) {
    auto s = ble::NewService(ble::UUID16(0xFFF0));
    auto a = s->NewCharacteristic(ble::UUID16(0xFFF1));
    a->SetValue(iota(40, 0));
    a->NewDescriptor(ble::UUID16(0x2901))->SetValue(Bytes{'l', 'o', 'n', 'g'});

    auto b = s->NewCharacteristic(ble::UUID16(0xFFF2));
    b->HandleRead(std::make_shared<ble::ReadHandlerFunc>([](const ble::Request& req, ble::ResponseWriter& w) {
        const Bytes v = iota(30, 0x40);
        const std::size_t off = std::min<std::size_t>(std::size_t(req.Offset()), v.size());
        const std::size_t n = std::min(v.size() - off, w.Cap());
        (void)w.Write(std::span<const uint8_t>(v).subspan(off, n));
    }));
    b->NewDescriptor(ble::UUID16(0x2901))
        ->HandleRead(std::make_shared<ble::ReadHandlerFunc>([](const ble::Request&, ble::ResponseWriter& w) {
            (void)w.Write(Bytes{'d', 'y', 'n'});
        }));

    s->NewCharacteristic(ble::UUID16(0xFFF3))
        ->HandleWrite(std::make_shared<ble::WriteHandlerFunc>([&p](const ble::Request& req, ble::ResponseWriter&) {
            std::lock_guard lk(p.mu);
            p.writes.emplace_back(req.Data().begin(), req.Data().end());
        }));
    s->NewCharacteristic(ble::UUID16(0xFFF4))->HandleNotify(subHandler(p.notify));
    s->NewCharacteristic(ble::UUID16(0xFFF5))->HandleIndicate(subHandler(p.indicate));
    s->NewCharacteristic(ble::UUID16(0xFFF6))
        ->HandleRead(std::make_shared<ble::ReadHandlerFunc>([](const ble::Request&, ble::ResponseWriter& w) {
            (void)w.Write(Bytes{1, 2, 3});  // discarded: the status says it failed
            w.SetStatus(ble::ATTError(0x80));
        }));
    s->NewCharacteristic(uuid128())->SetValue(Bytes{0x01});
    return s;
}

inline std::shared_ptr<const ble::att::DB> defaultDB() {
    return ble::att::NewDB(ble::gatt::defaultServicesWithHandler("Tavik", nullptr), 1);
}

inline std::shared_ptr<const ble::att::DB> extraDB(Probe& p) {
    auto svcs = ble::gatt::defaultServicesWithHandler("Tavik", nullptr);
    svcs.push_back(extraService(p));
    return ble::att::NewDB(svcs, 1);
}

// A server looping on a fake connection with the receive MTU the accept
// loop gives (515).
struct Served {
    explicit Served(std::shared_ptr<const ble::att::DB> db, ble::att::Settings s = {},
                    std::shared_ptr<base::RateLimit> diag = nullptr) {
        conn->diag = std::move(diag);
        conn->SetRxMTU(515);
        auto r = ble::att::NewServer(std::move(db), conn, s);
        EXPECT_TRUE(r) << r.error().text();
        if (!r) return;
        srv = *r;
        loop = std::thread([s = srv] { s->Loop(); });
        // Both of the server's tasks run once it reads.
        EXPECT_TRUE(conn->waitIdle());
    }
    ~Served() { end(); }

    // Ends the link; the server's Loop has returned when this does.
    void end() {
        (void)conn->Close();
        if (loop.joinable()) loop.join();
    }

    // Sends `req` and gives the server's answer (notifications and
    // indications that handlers send meanwhile are skipped).
    Bytes ask(const Bytes& req) {
        const std::size_t from = conn->written().size();
        conn->inject(req);
        Bytes got;
        bool ok = testsupport::eventually([&] {
            auto w = conn->written();
            for (std::size_t i = from; i < w.size(); ++i)
                if (w[i].empty() || (w[i][0] != 0x1B && w[i][0] != 0x1D)) {
                    got = w[i];
                    return true;
                }
            return false;
        });
        if (!ok) ADD_FAILURE() << "no answer to " << hex(req);
        return got;
    }

    // The first written PDU from index `from` on with opcode `op`.
    std::optional<Bytes> waitPDU(uint8_t op, std::size_t from = 0) {
        std::optional<Bytes> got;
        testsupport::eventually([&] {
            auto w = conn->written();
            for (std::size_t i = from; i < w.size(); ++i)
                if (!w[i].empty() && w[i][0] == op) {
                    got = w[i];
                    return true;
                }
            return false;
        });
        return got;
    }

    std::shared_ptr<fake::Conn> conn = std::make_shared<fake::Conn>();
    std::shared_ptr<ble::att::Server> srv;
    std::thread loop;
};

}  // namespace served
