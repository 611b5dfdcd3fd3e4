// ACL transmit buffers of one anchor: every ACL packet in flight occupies one
// until the controller reports it sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/chan.h"

namespace ble::hci {

class Pool {
public:
    // `count` buffers of `size` bytes each.
    Pool(std::size_t size, std::size_t count);

    std::size_t size() const { return sz_; }
    std::size_t count() const { return cnt_; }
    // Buffers currently free.
    std::size_t available() const { return ch_.size(); }

    // Waits for a free buffer; nullopt once the pool is closed.
    std::optional<std::vector<uint8_t>> Get() { return ch_.recv(); }
    std::optional<std::vector<uint8_t>> TryGet() { return ch_.tryRecv(); }
    // Returns a buffer taken with Get.
    void Put(std::vector<uint8_t> b);
    // Wakes every waiting Get.
    void Close() { ch_.close(); }

private:
    const std::size_t sz_, cnt_;
    base::Chan<std::vector<uint8_t>> ch_;
};

std::shared_ptr<Pool> NewPool(std::size_t size, std::size_t count);

}  // namespace ble::hci
