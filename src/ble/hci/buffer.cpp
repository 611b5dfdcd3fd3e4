#include "ble/hci/buffer.h"

namespace ble::hci {

Pool::Pool(std::size_t size, std::size_t count) : sz_(size), cnt_(count), ch_(count) {
    for (std::size_t i = 0; i < count; ++i) ch_.trySend(std::vector<uint8_t>(size));
}

void Pool::Put(std::vector<uint8_t> b) {
    b.resize(sz_);
    // A pool never holds more than it was made with; an extra buffer is dropped.
    (void)ch_.trySend(std::move(b));
}

std::shared_ptr<Pool> NewPool(std::size_t size, std::size_t count) { return std::make_shared<Pool>(size, count); }

}  // namespace ble::hci
