// Socket: the packet pipe between one anchor's HCI engine and its line.
//
//   Read(p)   waits for the next HCI packet the anchor sent and copies it into
//             p (a longer packet is cut to p's size). Returns the byte count,
//             or ErrEOF once the socket is closed. Only one read runs at a time.
//             Replies, other events and ACL data come in the order the anchor
//             sent them, and ahead of advertising reports waiting behind
//             them; reports come in their own order (see AnchorQueue).
//   Write(p)  sends p as one HCI packet (one ryx frame, type 0x15, on the
//             anchor's channel), waiting while the line's writer queue is
//             full. The bytes are copied, so p may be reused at once.
//   Close()   makes waiting and later reads return ErrEOF, then sends the
//             anchor a Read BD_ADDR command (01 09 10 00). Writes still work.
//
// Reads and writes are independent: a waiting read never blocks a write.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "base/error.h"
#include "base/event.h"
#include "ble/hci/socket/bus.h"

namespace ble::hci::socket {

// Traces of every read and write.
extern std::atomic<bool> Verbose;

class Socket {
public:
    Socket(int id, std::shared_ptr<AnchorBus> bus);

    base::Result<std::size_t> Read(std::span<uint8_t> p);
    base::Result<std::size_t> Write(std::span<const uint8_t> p);
    base::Error Close();

    int id() const { return fd_; }
    uint8_t channel() const { return channelOf(fd_); }
    const std::shared_ptr<AnchorBus>& bus() const { return bus_; }

private:
    const int fd_;
    const std::shared_ptr<AnchorBus> bus_;
    base::Event closed_;
    std::mutex rmu_, wmu_;
};

std::unique_ptr<Socket> NewSocket(int id, std::shared_ptr<AnchorBus> bus);

}  // namespace ble::hci::socket
