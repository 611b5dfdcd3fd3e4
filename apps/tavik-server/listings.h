// The console's listings: lines (local, then each router's), nodes (heard
// longest ago first) and routers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/lines/linkuse.h"
#include "server/state/records.h"
#include "server/links/routers.h"
#include "server/state/server.h"

namespace gateway {

std::string helpText();

// A node's MAC text and a copy of its record, taken under the locks.
struct Pair {
    std::string Key;
    server::Node Value;
};
using PairList = std::vector<Pair>;
// Heard longer ago first; equal times by MAC, so a listing is repeatable.
bool Less(const Pair& a, const Pair& b);

std::string lineHeader();
std::string localLineRow(int row, const server::Line& l);
std::string remoteLineRow(int row, const std::string& router, const server::RemoteLine& l);
// Sorts `nodes` and lists them; `nowMs` is the time the list is made.
std::string nodeList(PairList nodes, int64_t nowMs);
std::string routerList(const std::vector<server::Router>& routers);
// The open node connections under the node list; empty when there are none.
std::string connectionList(const std::vector<server::OpenLink>& links, int64_t nowMs);

// Local rows, then for each enabled router the rows it reports. A router
// that fails costs only its own rows: the process-log line says why and the
// list goes on with the next router.
void printLines(server::Server& s, const server::RouterTable& links, base::Duration timeout);
void printNodes(server::Server& s);
void printRouters(server::Server& s);

}  // namespace gateway
