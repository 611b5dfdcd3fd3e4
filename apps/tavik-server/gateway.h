// The gateway object: everything a running gateway has that is not one
// part's own, made by main and handed to the parts that use it. Tests make
// their own parts (a Server, limits, a router table) instead.
//
// Threads of a running gateway, each made with base::Thread or through a
// base::TaskGroup, and named so that `top -H` and a core dump tell them apart:
//   main thread        start-up, then one of the HTTP request threads
//   "http"             the other HTTP request threads, joined when serving ends
//   "keeper line1"     one per line: reconnects the line, recovers its anchors
//   "up line1"         bring-up of one line's step, joined by the step
//   "setup line1-02"   one anchor's set-up; see the detached list below
//   "recov line1-02", "probe line1-02"
//                      a keeper's recovery or probe, awaited by its keeper
//   "radio line1-02"   a scan or advertising start or switch-off, in the
//                      server's radio group, joined when the server goes
//   "unlink line1-02"  waits for a node link's end, in the server's
//                      connection group
//   "scan-tcp", "err-tcp", "scan-tcp-out", "err-tcp-out"
//                      the stream servers' I/O and fan-out threads
//   "scan-http"        GET /scan fan-out
//   "notify"           GET .../Notify: clears idle subscriptions, ends the
//                      streams of links that ended
//   "mqtt"             the broker publisher
//   "console"          the operator console
// The gRPC runtime and the signal and stop work of base make threads of
// their own, with their own names.
//
// Detached threads, each only where the process is ending or a wedged
// controller could hold its owner for good:
//   "radio off"        stop work: switches an anchor's radios off; a wedged
//                      anchor is left behind when the stop deadline passes
//   "unlink all"       stop work: closes an anchor's node links, likewise
//   "setup line1-02"   a set-up whose controller does not answer may outlive
//                      its waiter's deadline; the slot's `setupEnded` event
//                      tells the next set-up of the slot when it is through
//   "recov …", "probe …"
//                      detached, but counted: the keeper's stop waits for them
#pragma once

#include <memory>

#include "server/links/grpc.h"
#include "server/links/mqtt.h"
#include "server/links/routers.h"
#include "server/rest/rest.h"
#include "server/scan/tcpserver.h"
#include "server/state/server.h"

namespace gateway {

class Console;

struct Gateway {
    // The tables, with the line timings and the radio and connection groups.
    std::shared_ptr<server::Server> svr = server::NewServer();
    // Set from the environment by start-up, before the part that uses them starts.
    server::RestLimits rest;
    server::GrpcLimits grpc;
    server::StreamLimits streams;
    base::Duration routerTimeout = server::kRouterTimeout;
    // The router links, filled once before the console starts and only read
    // afterwards; they live until the process ends.
    server::RouterTable& routers = *new server::RouterTable;
    // The broker publisher; null until start-up makes it.
    std::shared_ptr<server::MqttPublisher> mqtt;
    // Lives until the process ends: "q" ends the process from its thread.
    Console* console = nullptr;
    bool jwt = false;

    // The publisher leaves the scan feed while the tables are still there.
    ~Gateway() {
        if (mqtt) mqtt->stop();
    }
};

}  // namespace gateway
