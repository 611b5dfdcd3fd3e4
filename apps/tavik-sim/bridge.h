// The simulated serial bridge: listens for gateways on TCP and UDP and runs
// one Session per gateway connection (per peer address on UDP).
#pragma once

#include <memory>

#include "anchor.h"
#include "base/error.h"
#include "scenario.h"

namespace sim {

class Bridge {
public:
    Bridge(Scenario sc, AnchorFactory factory);
    ~Bridge();  // stops listening and ends every connection

    // Opens the listeners and starts serving.
    base::Error start();
    int tcpPort() const;  // the bound port, -1 when off
    int udpPort() const;
    // Ends every gateway connection ("close on request"); the listeners stay.
    // Returns how many it ended.
    std::size_t closeAll();
    std::size_t sessions() const;  // open gateway connections
    // Anchor `n` restarts in every session (see Session::reboot); returns in how many.
    std::size_t reboot(int n);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace sim
