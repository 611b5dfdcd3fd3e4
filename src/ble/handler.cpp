#include "ble/handler.h"

namespace ble {

const base::Error& ErrShortWrite() {
    static const base::Error& e = base::Error::sentinel("short write");
    return e;
}

base::Result<std::size_t> responseWriter::Write(std::span<const uint8_t> b) {
    if (!hasBuf_) return Err(ATTError::RequestNotSupported);
    if (b.size() > cap_ - buf_.size()) return ErrShortWrite();
    buf_.insert(buf_.end(), b.begin(), b.end());
    return b.size();
}

notifier::notifier(SendFunc send, int maxlen) : ctx_(base::Context::background()), maxlen_(maxlen), send_(std::move(send)) {
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
}

std::shared_ptr<Notifier> NewNotifier(SendFunc send) { return std::make_shared<notifier>(std::move(send)); }

}  // namespace ble
