#include "ble/hci/socket/queue.h"

namespace ble::hci::socket {

// In a file of its own: with a second user of the queue operations next to
// the line reader's code, the compiler stops inlining them on the report path.
AnchorQueue::Put AnchorQueue::putControl(Payload&& p) {
    // A reply or a flow-control event lost for good costs a command retry
    // or an ACL buffer, so it waits for room; but never for a reader that
    // has stopped taking packets, which would stall the whole line.
    const base::TimePoint now = base::Clock::now();
    switch (control_.sendUntil(std::move(p), stalled() ? now : now + stallWait_)) {
        case base::SendResult::Ok:
            controlHint_.store(true, std::memory_order_release);
            stalled_.store(false, std::memory_order_relaxed);
            return Put::Queued;
        case base::SendResult::Closed: return Put::Closed;
        default:
            stalled_.store(true, std::memory_order_relaxed);
            return Put::Lost;
    }
}

}  // namespace ble::hci::socket
