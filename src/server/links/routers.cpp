#include "server/links/routers.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "server/links/grpc.h"
#include "tavik_hci.grpc.pb.h"

namespace server {
namespace {

// A router cannot flood us with large messages: a line is a few fields.
constexpr int kMaxReplyBytes = 64 * 1024;

const char* codeName(grpc::StatusCode c) {
    switch (c) {
        case grpc::StatusCode::OK: return "OK";
        case grpc::StatusCode::CANCELLED: return "Canceled";
        case grpc::StatusCode::UNKNOWN: return "Unknown";
        case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
        case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
        case grpc::StatusCode::NOT_FOUND: return "NotFound";
        case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
        case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
        case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
        case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
        case grpc::StatusCode::ABORTED: return "Aborted";
        case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
        case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
        case grpc::StatusCode::INTERNAL: return "Internal";
        case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
        case grpc::StatusCode::DATA_LOSS: return "DataLoss";
        case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
        default: return "Unknown";
    }
}

base::Error rpcError(const grpc::Status& st) {
    return base::Error(fmt::format("rpc error: code = {} desc = {}", codeName(st.error_code()), st.error_message()));
}

}  // namespace

struct TavikHciClient::Impl {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<tavik_hci::TavikHci::Stub> stub;
};

TavikHciClient::TavikHciClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TavikHciClient::~TavikHciClient() = default;

base::Result<std::shared_ptr<TavikHciClient>> TavikHciClient::Dial(const std::string& target) {
    routeGrpcLog();
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(kMaxReplyBytes);
    auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    // For a target it cannot use the runtime hands back a channel that fails
    // every call; a usable one is idle until its first call.
    if (!channel || channel->GetState(false) != GRPC_CHANNEL_IDLE)
        return base::Error(fmt::format("invalid target {}", base::debugQuote(target)));
    auto impl = std::make_unique<Impl>();
    impl->stub = tavik_hci::TavikHci::NewStub(channel);
    impl->channel = std::move(channel);
    return std::shared_ptr<TavikHciClient>(new TavikHciClient(std::move(impl)));
}

ListResult TavikHciClient::GetLines(base::Duration timeout, const std::function<void(const RemoteLine&)>& row) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
    tavik_hci::TavikFilter filter;
    filter.set_enabled(true);
    auto reader = impl_->stub->GetTaviks(&ctx, filter);
    tavik_hci::Tavik t;
    bool received = false;
    while (reader->Read(&t)) {
        received = true;
        row(RemoteLine{t.name(), t.url(), t.anchors(), t.scan(), t.advertise()});
    }
    grpc::Status st = reader->Finish();
    if (st.ok()) return {};
    // Nothing came and no connection could be made: the call never opened.
    return {rpcError(st), !received && st.error_code() == grpc::StatusCode::UNAVAILABLE};
}

base::Error dialRouters(Server& s, RouterTable& out) {
    std::vector<std::shared_ptr<Router>> routers;
    {
        std::lock_guard lk(s.Lock);
        for (const auto& [name, r] : s.Routers) routers.push_back(r);
    }
    if (routers.empty()) return {};
    base::out("\nInitializing Routers\n");
    for (const auto& r : routers) {
        if (!r->Enabled) continue;
        base::out(fmt::format("Router: {} with URL: {}\n", r->Name, r->Url));
        auto c = TavikHciClient::Dial(r->Url);
        if (!c) return c.error();
        out[r->Name] = grpcRouter{r->Url, r->Enabled, *c};
    }
    return {};
}

void SetupRouters(Server& s, RouterTable& out) {
    if (base::Error err = dialRouters(s, out)) base::fatal(fmt::format("fail to dial: {}", err.text()));
}

}  // namespace server
