// The packet pipe between an engine and its anchor: one HCI packet per read
// and per write. The anchor's Socket is the real one; tests plug in a fake
// controller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"
#include "ble/hci/socket/socket.h"

namespace ble::hci {

class Pipe {
public:
    virtual ~Pipe() = default;
    // Next packet into `p`; ErrEOF once closed.
    virtual base::Result<std::size_t> Read(std::span<uint8_t> p) = 0;
    virtual base::Result<std::size_t> Write(std::span<const uint8_t> p) = 0;
    // Makes a waiting and every later Read return ErrEOF.
    virtual base::Error Close() = 0;
};

// The anchor's channel socket as a pipe.
class SocketPipe final : public Pipe {
public:
    explicit SocketPipe(std::unique_ptr<socket::Socket> s) : s_(std::move(s)) {}
    base::Result<std::size_t> Read(std::span<uint8_t> p) override { return s_->Read(p); }
    base::Result<std::size_t> Write(std::span<const uint8_t> p) override { return s_->Write(p); }
    base::Error Close() override { return s_->Close(); }

private:
    std::unique_ptr<socket::Socket> s_;
};

// Opens the pipe of anchor `id` on `bus`.
using PipeFactory =
    std::function<base::Result<std::shared_ptr<Pipe>>(int id, const std::shared_ptr<socket::AnchorBus>& bus)>;

}  // namespace ble::hci
