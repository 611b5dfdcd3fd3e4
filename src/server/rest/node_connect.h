// Connections made by node rather than by anchor, and the list of open ones.
#pragma once

#include <memory>
#include <string>

#include "server/http/http.h"

namespace server {

class Server;

// What a connect by node came to: the status and the text (200) or the
// Error record's message (otherwise).
struct NodeConnectResult {
    int status = 200;
    std::string text;
};

// Connects to `mac` (lower-case) from the anchor that heard it best lately
// among those that can take a link, and once more from the next one when
// that dial fails. A node already connected keeps its link. Waits for the
// dials: call it on a thread of its own. The texts name the node as `shown`.
NodeConnectResult connectNode(const std::shared_ptr<Server>& s, const std::string& mac, const std::string& shown);

// PUT /Node/{MAC}/Connect (answered on a thread of its own) and GET /Connections on `http`.
void registerNodeConnections(HttpServer& http, std::shared_ptr<Server> svr);

}  // namespace server
