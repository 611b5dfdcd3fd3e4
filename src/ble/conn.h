// One LE connection carrying whole ATT PDUs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "ble/addr.h"

namespace base {
class RateLimit;
}

namespace ble {

class Conn {
public:
    virtual ~Conn() = default;

    virtual base::Error Close() = 0;
    virtual base::Context Context() const = 0;
    // Set once the link is gone.
    virtual base::Event& Disconnected() = 0;
    virtual AddrPtr LocalAddr() const = 0;
    // One whole ATT PDU per call into `b`; the count of bytes stored.
    virtual base::Result<std::size_t> Read(std::span<uint8_t> b) = 0;
    virtual int ReadRSSI() = 0;
    virtual AddrPtr RemoteAddr() const = 0;
    virtual int RxMTU() const = 0;
    virtual void SetContext(base::Context ctx) = 0;
    virtual void SetRxMTU(int mtu) = 0;
    virtual void SetTxMTU(int mtu) = 0;
    virtual int TxMTU() const = 0;
    // One whole ATT PDU per call.
    virtual base::Result<std::size_t> Write(std::span<const uint8_t> b) = 0;
    // As Write, but gives up at `deadline` with an error that is
    // base::ErrDeadline (a link that can take no more data by then is
    // ended). Links that never wait to send need not override it.
    virtual base::Result<std::size_t> WriteBy(std::span<const uint8_t> b, base::TimePoint deadline) {
        (void)deadline;
        return Write(b);
    }
    // The budget for diagnostics about what the peer sends, shared by the
    // links of one anchor; null: none of its own (the links without one
    // then share one).
    virtual std::shared_ptr<base::RateLimit> Diag() const { return nullptr; }
};

}  // namespace ble
