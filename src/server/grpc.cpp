#include "server/grpc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <mutex>

#include "base/log.h"
#include "tavik_hci.grpc.pb.h"

namespace server {
namespace {

// Calls served at once; each takes a thread of the runtime's pool.
constexpr int kMaxThreads = 32;
// Requests are a few fields; nothing larger is read from a caller.
constexpr int kMaxRequestBytes = 64 * 1024;

grpc::Status unimplemented(const char* method) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, fmt::format("method {} not implemented", method));
}

class TavikHciService final : public tavik_hci::TavikHci::Service {
public:
    explicit TavikHciService(std::shared_ptr<Server> s) : s_(std::move(s)) {}

    // Every line, whatever the filter asks for.
    grpc::Status GetTaviks(grpc::ServerContext*, const tavik_hci::TavikFilter*,
                           grpc::ServerWriter<tavik_hci::Tavik>* w) override {
        // No lock while sending: a slow caller must not hold up the gateway.
        for (const Line& l : taviksOf(*s_)) {
            tavik_hci::Tavik t;
            t.set_name(l.Name);
            t.set_url(l.Url);
            t.set_anchors(l.Anchors);
            t.set_enabled(l.Enabled);
            t.set_scan(l.Scan);
            t.set_advertise(l.Advertise);
            // Once a write fails the caller is gone and every later one fails
            // too; the call still ends OK.
            if (!w->Write(t)) break;
        }
        return grpc::Status::OK;
    }

    grpc::Status GetScan(grpc::ServerContext*, const tavik_hci::ScanFilter*,
                         grpc::ServerWriter<tavik_hci::Scan>*) override {
        return unimplemented("GetScan");
    }
    grpc::Status CmdStartAdv(grpc::ServerContext*, const tavik_hci::AnchorID*, tavik_hci::Error*) override {
        return unimplemented("CmdStartAdv");
    }
    grpc::Status CmdStopAdv(grpc::ServerContext*, const tavik_hci::AnchorID*, tavik_hci::Error*) override {
        return unimplemented("CmdStopAdv");
    }
    grpc::Status CmdStartScan(grpc::ServerContext*, const tavik_hci::AnchorID*, tavik_hci::Error*) override {
        return unimplemented("CmdStartScan");
    }
    grpc::Status CmdStopScan(grpc::ServerContext*, const tavik_hci::AnchorID*, tavik_hci::Error*) override {
        return unimplemented("CmdStopScan");
    }
    grpc::Status CmdGetState(grpc::ServerContext*, const tavik_hci::AnchorID*, tavik_hci::Error*) override {
        return unimplemented("CmdGetState");
    }

private:
    std::shared_ptr<Server> s_;
};

std::string errnoText(int e) {
    std::string s = std::strerror(e);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// The runtime tells only that it could not bind; a bind of our own on the
// IPv4 loopback address first gives the reason. It also keeps the runtime
// from settling for ::1 alone while another process holds 127.0.0.1.
base::Error probeLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Error(fmt::format("socket: {}", errnoText(errno)));
    int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    base::Error err;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        err = base::Error(fmt::format("listen tcp 127.0.0.1:{}: bind: {}", port, errnoText(errno)));
    ::close(fd);
    return err;
}

void toProcessLog(gpr_log_func_args* a) { base::plog(fmt::format("grpc: {}", a->message)); }

}  // namespace

void routeGrpcLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
        gpr_set_log_function(toProcessLog);
    });
}

std::vector<Line> taviksOf(Server& s) {
    std::vector<Line> out;
    std::lock_guard lk(s.Lock);
    out.reserve(s.Lines.size());
    for (const auto& [name, l] : s.Lines) {
        out.push_back(*l);
        out.back().Name = name;  // the key: lower case, whatever the record says
    }
    return out;
}

struct GrpcService::Impl {
    std::unique_ptr<TavikHciService> service;
    std::unique_ptr<grpc::Server> server;
    int port = 0;
};

GrpcService::GrpcService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GrpcService::~GrpcService() {
    // Calls still writing are cancelled at once; Wait joins the pool.
    impl_->server->Shutdown(std::chrono::system_clock::now());
    impl_->server->Wait();
}

int GrpcService::port() const { return impl_->port; }

base::Result<std::unique_ptr<GrpcService>> GrpcService::Start(std::shared_ptr<Server> s, int port) {
    routeGrpcLog();
    if (port < 0 || port > 65535) return base::Error(fmt::format("listen tcp: invalid port {}", port));
    if (port != 0)
        if (base::Error err = probeLoopback(port)) return err;
    auto impl = std::make_unique<Impl>();
    impl->service = std::make_unique<TavikHciService>(std::move(s));
    const std::string addr = fmt::format("localhost:{}", port);

    grpc::ServerBuilder b;
    // Two gateways must not share a port without noticing.
    b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    b.SetMaxReceiveMessageSize(kMaxRequestBytes);
    grpc::ResourceQuota quota("tavik-grpc");
    quota.SetMaxThreads(kMaxThreads);
    b.SetResourceQuota(quota);
    b.AddListeningPort(addr, grpc::InsecureServerCredentials(), &impl->port);
    b.RegisterService(impl->service.get());
    impl->server = b.BuildAndStart();
    if (!impl->server || impl->port == 0)
        return base::Error(fmt::format("listen tcp {}: the address cannot be bound", addr));
    return std::unique_ptr<GrpcService>(new GrpcService(std::move(impl)));
}

void GrpcServer(const std::shared_ptr<Server>& s, int port) {
    base::out(fmt::format("Start grpc server on port {}\n", port));
    auto svc = GrpcService::Start(s, port);
    if (!svc) base::fatal(fmt::format("failed to listen: {}", svc.error().text()));
    (void)svc->release();  // serves until the process ends
}

}  // namespace server
