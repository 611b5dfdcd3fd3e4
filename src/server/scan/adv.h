// Scan aggregation: every received advertisement becomes one scan record on
// the scan stream and an update of the node table.
//
// Scan record (one line, no quoting):
//   time,line-NN,addr,rssi(%3d),C|N,mfghex,[uuid ...],[{chex datahex} ...],[chex ...],[chex ...],tx,name\n
// where "chex" is a UUID text written as the hex codes of its characters
// (180f -> 31383066). The name comes last and may hold commas.
//
// Locking: advHandler takes the server's advMutex for the whole handling of
// one advertisement and never takes Lock. While the scan queue is full it
// waits with advMutex held, so later advertisements queue on the lock and no
// record is dropped. Called inside a base::Batch (one read of a line), it
// formats the record at once and puts the rest off to the batch's end: one
// advMutex, one clock reading and one scan-queue item for the whole batch,
// records in the order they came.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/wallclock.h"
#include "ble/advertisement.h"
#include "server/state/server.h"
#include "server/scan/tcpserver.h"

namespace server {

// Milliseconds since the Unix epoch.
using Clock = std::function<int64_t()>;

// Appends the scan record of `a`, line feed included, to `out`.
void appendScanRecord(std::string& out, int64_t timenow, std::string_view line, int anchor,
                      const ble::Advertisement& a);
std::string scanRecord(int64_t timenow, std::string_view line, int anchor, const ble::Advertisement& a);

// Builds the scan record and queues it on `out`, waiting while it is full.
// False only when the queue is closed (the record then goes nowhere).
bool writeLog(LineChan& out, int64_t timenow, const ble::Advertisement& a, std::string_view line, int anchor);

// Updates (or creates) the node of `a`'s address. The caller holds s.advMutex.
void writeNode(Server& s, int64_t timenow, const ble::Advertisement& a, std::string_view line, int anchor);

// Index of the sighting that a new one at `timenow` replaces: the oldest, the
// first among equally old ones, entry 0 when none is older than `timenow`.
std::size_t sightingToReplace(const std::vector<AnchorData>& list, int64_t timenow);

// Scan aggregation of one Server: the time of the advertisement being
// handled (`timenow`, guarded by the server's advMutex), the clock and the
// scan queue.
class Scanner : public std::enable_shared_from_this<Scanner> {
public:
    // A record held until its batch ends.
    struct Held;

    explicit Scanner(std::shared_ptr<Server> svr, Clock clock = base::unixMillis,
                     std::shared_ptr<LineChan> out = ScanOut());

    // Takes advMutex, sets timenow, writes the record, updates the node.
    void advHandler(const ble::Advertisement& a, std::string_view line, int anchor);
    void advHandler(const std::shared_ptr<ble::Advertisement>& a,
                    const std::shared_ptr<ble::hci::socket::AnchorBus>& bus, int anchor);

    // For ble::Device / HCI registration; keeps this scanner alive.
    static ble::AdvHandler bind(std::shared_ptr<Scanner> sc);

    const std::shared_ptr<Server>& server() const { return svr_; }

private:
    std::shared_ptr<Server> svr_;
    Clock clock_;
    std::shared_ptr<LineChan> out_;
    int64_t timenow_ = 0;  // guarded by svr_->advMutex

    // The records held for the batch of this thread, stamped and sent.
    void flushHeld();
    static void flushHeldOf(void* self) { static_cast<Scanner*>(self)->flushHeld(); }
};

// The scanner of `svr` (one per Server, system clock, ScanOut()), created on
// first use and shared by every handler made for that server.
std::shared_ptr<Scanner> scannerOf(const std::shared_ptr<Server>& svr);

// advHandler of `svr`, ready to hand to the scan commands.
ble::AdvHandler makeAdvHandler(const std::shared_ptr<Server>& svr);

}  // namespace server
