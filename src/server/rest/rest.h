// The REST operations: what each route does once its parameters are bound.
//
// Every operation prints its trace line, takes the gateway lock and holds it
// until its reply is written (encoded into the reply), on every path; the
// node routes take the scan lock after it. GET /Nodes may instead answer with
// the list another request encoded less than kNodesListAge before. Failures the client should see
// are written as replies (an Error record, or text); the returned error is
// only for a reply that could not be written, and becomes a 500.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/http/http.h"
#include "server/state/records.h"
#include "server/state/server.h"

namespace server {

// One request as an operation sees it, and the reply it writes.
class RestContext {
public:
    explicit RestContext(const HttpRequest& req);

    const HttpRequest& request() const { return req_; }
    std::string_view body() const;
    // The Content-Type header, empty when absent.
    std::string contentType() const;
    // Whether JSON replies are indented (the query names pretty).
    bool pretty() const { return pretty_; }

    // Replies; each replaces what was written before.
    base::Error JSON(int status, const Json& j);
    // JSON already written compactly; ignores pretty.
    base::Error JSONText(int status, std::string compact);
    base::Error String(int status, std::string text);
    base::Error NoContent(int status);
    // An Error record with `status` as its code.
    base::Error Fail(int status, std::string message);
    // An error raised before the operation runs: {"message": text}.
    void Refuse(int status, std::string text);

    HttpReply& reply() { return reply_; }

private:
    const HttpRequest& req_;
    bool pretty_ = false;
    HttpReply reply_;
};

// Header parameters of PutNodeBroadcast.
struct PutNodeBroadcastParams {
    bool Connect = false;  // header "connect"
};

// What the table routes take from a client; read from the environment at start.
struct RestLimits {
    // Bytes of a PUT /Line or PUT /Mqtt body; a longer one is answered 413
    // before it is decoded.
    std::size_t maxBody = 64 << 10;
    // Entries of the line table; a PUT of a new name past it is answered 400
    // (replacing an entry is always taken).
    std::size_t maxLines = 64;
    // Bytes a live capture client may fall behind before it is dropped.
    std::size_t liveBacklog = 4 << 20;
};

// The operations the routes call, one per route.
class ServerInterface {
public:
    virtual ~ServerInterface() = default;

    virtual base::Error GetRouters(RestContext& ctx) = 0;
    virtual base::Error GetLines(RestContext& ctx) = 0;
    virtual base::Error GetNodes(RestContext& ctx) = 0;
    virtual base::Error GetMqtt(RestContext& ctx) = 0;
    virtual base::Error PutMqtt(RestContext& ctx) = 0;
    virtual base::Error GetLine(RestContext& ctx, const std::string& name) = 0;
    virtual base::Error PutLine(RestContext& ctx, const std::string& name) = 0;
    virtual base::Error DeleteLine(RestContext& ctx, const std::string& name) = 0;
    virtual base::Error GetAnchors(RestContext& ctx, const std::string& line) = 0;
    virtual base::Error GetAnchor(RestContext& ctx, const std::string& anchorID) = 0;
    virtual base::Error PutAnchorScan(RestContext& ctx, const std::string& anchorID, const std::string& onOff) = 0;
    virtual base::Error PutAnchorBroadcast(RestContext& ctx, const std::string& anchorID, const std::string& onOff) = 0;
    virtual base::Error PutAnchorCapture(RestContext& ctx, const std::string& anchorID, const std::string& onOff) = 0;
    virtual base::Error GetAnchorCapture(RestContext& ctx, const std::string& anchorID) = 0;
    virtual base::Error GetAnchorCaptureLive(RestContext& ctx, const std::string& anchorID) = 0;
    virtual base::Error PutAnchorConnect(RestContext& ctx, const std::string& anchorID, const std::string& mac) = 0;
    virtual base::Error PutAnchorDisconnect(RestContext& ctx, const std::string& anchorID, const std::string& mac) = 0;
    virtual base::Error GetAnchorHandle(RestContext& ctx, const std::string& anchorID, const std::string& mac,
                                        int32_t handle) = 0;
    virtual base::Error PutAnchorHandle(RestContext& ctx, const std::string& anchorID, const std::string& mac,
                                        int32_t handle) = 0;
    virtual base::Error GetNode(RestContext& ctx, const std::string& mac) = 0;
    virtual base::Error GetNodeBroadcast(RestContext& ctx, const std::string& mac) = 0;
    virtual base::Error PutNodeBroadcast(RestContext& ctx, const std::string& mac,
                                         const PutNodeBroadcastParams& params) = 0;
};

// What GET /Mqtt shows for a stored password: nothing when there is none,
// this when there is one. A PUT /Mqtt carrying exactly this keeps the stored one.
inline constexpr const char* kMqttPasswdMask = "********";
// PUT /Mqtt's answer: "yes" when a restart starts with these settings,
// "no" while they live in memory only.
inline constexpr const char* kMqttKeptHeader = "Tavik-Kept";

// The gateway's operations on its state.
class RestServer final : public ServerInterface {
public:
    explicit RestServer(std::shared_ptr<Server> s, RestLimits limits = {});
    ~RestServer() override;

    base::Error GetRouters(RestContext& ctx) override;
    base::Error GetLines(RestContext& ctx) override;
    base::Error GetNodes(RestContext& ctx) override;
    base::Error GetMqtt(RestContext& ctx) override;
    base::Error PutMqtt(RestContext& ctx) override;
    base::Error GetLine(RestContext& ctx, const std::string& name) override;
    base::Error PutLine(RestContext& ctx, const std::string& name) override;
    base::Error DeleteLine(RestContext& ctx, const std::string& name) override;
    base::Error GetAnchors(RestContext& ctx, const std::string& line) override;
    base::Error GetAnchor(RestContext& ctx, const std::string& anchorID) override;
    base::Error PutAnchorScan(RestContext& ctx, const std::string& anchorID, const std::string& onOff) override;
    base::Error PutAnchorBroadcast(RestContext& ctx, const std::string& anchorID, const std::string& onOff) override;
    base::Error PutAnchorCapture(RestContext& ctx, const std::string& anchorID, const std::string& onOff) override;
    base::Error GetAnchorCapture(RestContext& ctx, const std::string& anchorID) override;
    base::Error GetAnchorCaptureLive(RestContext& ctx, const std::string& anchorID) override;
    base::Error PutAnchorConnect(RestContext& ctx, const std::string& anchorID, const std::string& mac) override;
    base::Error PutAnchorDisconnect(RestContext& ctx, const std::string& anchorID, const std::string& mac) override;
    base::Error GetAnchorHandle(RestContext& ctx, const std::string& anchorID, const std::string& mac,
                                int32_t handle) override;
    base::Error PutAnchorHandle(RestContext& ctx, const std::string& anchorID, const std::string& mac,
                                int32_t handle) override;
    base::Error GetNode(RestContext& ctx, const std::string& mac) override;
    base::Error GetNodeBroadcast(RestContext& ctx, const std::string& mac) override;
    base::Error PutNodeBroadcast(RestContext& ctx, const std::string& mac,
                                 const PutNodeBroadcastParams& params) override;

    struct NodesCache;

private:
    // The anchor an identifier names, under the gateway lock for a moment.
    base::Result<AnchorRef> anchorRef(const std::string& anchorID);

    std::shared_ptr<Server> s_;
    RestLimits limits_;
    std::shared_ptr<NodesCache> nodes_;  // shared with the lists being sent
};

// How long one encoded GET /Nodes list is shared by the requests that come
// after it: a poller sees the table at most this much older than the scan
// stream, and a flood of requests costs one encoding per period.
inline constexpr std::chrono::milliseconds kNodesListAge{20};
// Lists longer than this are never kept: each request reads the table again.
inline constexpr std::size_t kNodesKeptBytes = 1 << 20;

// A request body as a record: JSON by its keys (any case), an empty body as
// the zero record. Any other media type, JSON nested deeper than
// base::kMaxJsonDepth (refused before it is parsed), or JSON that is not such
// a record, is an error.
base::Result<Line> decodeLine(std::string_view contentType, std::string_view body);
base::Result<Mqtt> decodeMqtt(std::string_view contentType, std::string_view body);

}  // namespace server
