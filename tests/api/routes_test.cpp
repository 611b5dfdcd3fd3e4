#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "api/document.h"
#include "api/middleware.h"
#include "server/rest/gatt_routes.h"
#include "server/rest/rest_routes.h"

namespace api {
namespace {

using Entry = std::tuple<std::string, std::string, std::string>;  // method, path, operationId

// The document and the server cannot drift apart: each describes exactly
// the routes of the other.
TEST(Document, DescribesExactlyTheRegisteredRoutes) {
    auto doc = GetSwagger();
    ASSERT_TRUE(doc) << doc.error().text();
    std::set<Entry> documented;
    for (auto& [path, item] : (*doc)["paths"].items())
        for (auto& [method, op] : item.items()) {
            std::string m;
            for (char c : method) m.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
            ASSERT_TRUE(op.contains("operationId")) << m << " " << path;
            EXPECT_TRUE(documented.emplace(m, path, op["operationId"].get<std::string>()).second) << m << " " << path;
        }

    std::set<Entry> served;
    for (const auto& r : server::RegisteredRoutes())
        EXPECT_TRUE(served.emplace(r.method, server::bracedPath(r.path), r.operationId).second) << r.path;
    for (const auto& r : server::gattRoutes())
        EXPECT_TRUE(served.emplace(r.method, server::bracedPath(r.path), r.operationId).second) << r.path;
    // Served beside the route table: the health figures, the scan events and observations, a node's anchors and connections,
    // the status page and the document itself.
    served.emplace("GET", "/metrics", "GetMetrics");
    served.emplace("GET", "/status", "GetStatus");
    served.emplace("GET", "/scan", "GetScan");
    served.emplace("GET", "/observations", "GetObservations");
    served.emplace("GET", "/Node/{MAC}/Anchors", "GetNodeAnchors");
    served.emplace("PUT", "/Node/{MAC}/Connect", "PutNodeConnect");
    served.emplace("GET", "/Connections", "GetConnections");
    served.emplace("GET", "/events", "GetEvents");
    served.emplace("GET", "/Anchor/{AnchorID}/Notify/{MAC}/{Handle}", "GetAnchorNotify");
    served.emplace("GET", "/", "GetStatusPage");
    served.emplace(kDocumentRoute.method, kDocumentRoute.path, kDocumentRoute.operationId);

    for (const auto& e : documented)
        EXPECT_TRUE(served.contains(e)) << "documented, not served: " << std::get<0>(e) << " " << std::get<1>(e) << " "
                                        << std::get<2>(e);
    for (const auto& e : served)
        EXPECT_TRUE(documented.contains(e)) << "served, not documented: " << std::get<0>(e) << " " << std::get<1>(e)
                                            << " " << std::get<2>(e);
}

}  // namespace
}  // namespace api
