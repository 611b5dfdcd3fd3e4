// Links to the routers of the configuration: a TavikHci client per enabled
// router, made once at start-up and used by the console's line list.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/waiter.h"
#include "server/state/server.h"

namespace server {

// One line as a router reports it.
struct RemoteLine {
    std::string name;
    std::string url;
    int32_t anchors = 0;
    bool scan = false;
    bool advertise = false;
};

// The outcome of listing a router's lines. `opening` tells where it failed:
// the call could not be made at all (the router cannot be reached), or the
// router answered and then the stream broke or its deadline passed.
struct ListResult {
    base::Error err;
    bool opening = false;
};

// A TavikHci client on one connection. The runtime connects in the
// background on the first call and reconnects on its own.
class TavikHciClient {
public:
    // Fails only for a target the runtime cannot use; an address where
    // nothing listens is noticed by the first call.
    static base::Result<std::shared_ptr<TavikHciClient>> Dial(const std::string& target);
    ~TavikHciClient();

    // GetTaviks with a filter asking for enabled lines, under `timeout` for
    // the whole call; `row` gets each line as it arrives. An error reads
    // "rpc error: code = <code> desc = <message>".
    ListResult GetLines(base::Duration timeout, const std::function<void(const RemoteLine&)>& row);

private:
    struct Impl;
    explicit TavikHciClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

struct grpcRouter {
    std::string Url;
    bool Enabled = false;
    std::shared_ptr<TavikHciClient> Client;
};

using RouterTable = std::map<std::string, grpcRouter>;

// Dials every enabled router of `s` into `out`, printing "\nInitializing
// Routers\n" (when there are routers) and "Router: %s with URL: %s\n" each.
// The first unusable target ends it with "fail to dial: %v".
base::Error dialRouters(Server& s, RouterTable& out);

// Start-up: dialRouters into `out` (the gateway's links, filled once before
// the console starts and only read afterwards); a dial error goes to the
// process log and ends the process with status 1.
void SetupRouters(Server& s, RouterTable& out);

// How long the console waits for one router's lines by default.
inline constexpr base::Duration kRouterTimeout = std::chrono::seconds(10);

}  // namespace server
