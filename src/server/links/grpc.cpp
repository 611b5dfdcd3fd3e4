#include "server/links/grpc.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <mutex>
#include <unordered_map>

#include "base/log.h"
#include "base/ratelimit.h"
#include "base/text.h"
#include "base/timer.h"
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

// What a caller is told when a limit ends or refuses its call.
std::string writeTimeoutText(std::chrono::milliseconds timeout) {
    return fmt::format("the caller took no message for {} ms", timeout.count());
}

std::string tooManyCallsText(std::size_t max) {
    return fmt::format("too many calls from this caller: at most {} at once", max);
}

// Streams in flight per caller, as the runtime names its peer.
class Callers {
public:
    explicit Callers(std::size_t max) : max_(max) {}

    bool take(const std::string& who) {
        std::lock_guard lk(mu_);
        auto it = calls_.try_emplace(who, 0).first;
        if (it->second >= max_) return false;
        ++it->second;
        ++total_;
        return true;
    }
    // `stalled`: the call ended because its caller did not read.
    void give(const std::string& who, bool stalled) {
        bool trim = false;
        {
            std::lock_guard lk(mu_);
            auto it = calls_.find(who);
            if (it != calls_.end() && --it->second == 0) calls_.erase(it);
            stalled_ = stalled_ || stalled;
            if (--total_ == 0 && stalled_) trim = true, stalled_ = false;
        }
        // Stalled calls held their messages on threads of their own, each
        // with its own allocator arena; once the last is over the pages go
        // back to the system rather than stay with the arenas.
        if (trim) ::malloc_trim(0);
    }

private:
    const std::size_t max_;
    std::mutex mu_;
    std::unordered_map<std::string, std::size_t> calls_;
    std::size_t total_ = 0;
    bool stalled_ = false;  // since the last trim
};

// A blocked Write of the synchronous API has no deadline of its own; a timer
// cancels the call with a status, which fails the Write and frees the thread.
// The status goes out as trailers, which flow control does not hold back.
bool writeWithin(grpc::ServerContext* ctx, grpc::ServerWriter<tavik_hci::Tavik>* w, const tavik_hci::Tavik& t,
                 std::chrono::milliseconds timeout, const std::string* text, bool& timedOut) {
    struct Watch {
        std::mutex mu;
        grpc_call* call;  // null once the write is over: the call may be gone
        bool fired = false;
    };
    auto watch = std::make_shared<Watch>();
    watch->call = ctx->c_call();
    const base::TimerId id = base::runAt(base::Clock::now() + timeout, [watch, text] {
        std::lock_guard lk(watch->mu);
        if (!watch->call) return;
        watch->fired = true;
        grpc_call_cancel_with_status(watch->call, GRPC_STATUS_DEADLINE_EXCEEDED, text->c_str(), nullptr);
    });
    const bool ok = w->Write(t);
    base::cancelTimer(id);
    std::lock_guard lk(watch->mu);
    watch->call = nullptr;
    timedOut = watch->fired;
    return ok && !timedOut;
}

class TavikHciService final : public tavik_hci::TavikHci::Service {
public:
    TavikHciService(std::shared_ptr<Server> s, GrpcLimits limits)
        : s_(std::move(s)), limits_(limits), callers_(limits.maxCallsPerCaller),
          timeoutText_(writeTimeoutText(limits.writeTimeout)), refusedText_(tooManyCallsText(limits.maxCallsPerCaller)) {}

    // Every line, whatever the filter asks for.
    grpc::Status GetTaviks(grpc::ServerContext* ctx, const tavik_hci::TavikFilter*,
                           grpc::ServerWriter<tavik_hci::Tavik>* w) override {
        const std::string who = ctx->peer();
        if (!callers_.take(who)) {
            if (diag_.allow()) base::plog(fmt::format("grpc: GetTaviks from {} refused: {}", who, refusedText_));
            return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, refusedText_);
        }
        struct Give {
            Callers& c;
            const std::string& who;
            bool stalled = false;
            ~Give() { c.give(who, stalled); }
        } give{callers_, who};

        // No lock while sending: a slow caller must not hold up the gateway.
        // The copy's texts move into the messages: a line of a megabyte is
        // held once per call, not twice.
        for (Line& l : taviksOf(*s_)) {
            tavik_hci::Tavik t;
            t.set_name(std::move(l.Name));
            t.set_url(std::move(l.Url));
            t.set_anchors(l.Anchors);
            t.set_enabled(l.Enabled);
            t.set_scan(l.Scan);
            t.set_advertise(l.Advertise);
            bool timedOut = false;
            if (!writeWithin(ctx, w, t, limits_.writeTimeout, &timeoutText_, timedOut)) {
                if (!timedOut) break;  // the caller is gone: every later write fails too; the call still ends OK
                give.stalled = true;
                if (diag_.allow()) base::plog(fmt::format("grpc: GetTaviks from {} ended: {}", who, timeoutText_));
                return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, timeoutText_);
            }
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
    const GrpcLimits limits_;
    Callers callers_;
    const std::string timeoutText_;
    const std::string refusedText_;
    // A flood of callers must not flood the process log.
    base::RateLimit diag_{"grpc callers"};
};

using base::errnoText;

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

base::Result<std::unique_ptr<GrpcService>> GrpcService::Start(std::shared_ptr<Server> s, int port, GrpcLimits limits) {
    routeGrpcLog();
    if (port < 0 || port > 65535) return base::Error(fmt::format("listen tcp: invalid port {}", port));
    if (port != 0)
        if (base::Error err = probeLoopback(port)) return err;
    auto impl = std::make_unique<Impl>();
    if (limits.writeTimeout <= std::chrono::milliseconds::zero()) limits.writeTimeout = GrpcLimits{}.writeTimeout;
    if (limits.maxCallsPerCaller == 0) limits.maxCallsPerCaller = GrpcLimits{}.maxCallsPerCaller;
    impl->service = std::make_unique<TavikHciService>(std::move(s), limits);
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

void GrpcServer(const std::shared_ptr<Server>& s, int port, const GrpcLimits& limits) {
    base::out(fmt::format("Start grpc server on port {}\n", port));
    auto svc = GrpcService::Start(s, port, limits);
    if (!svc) base::fatal(fmt::format("failed to listen: {}", svc.error().text()));
    (void)svc->release();  // serves until the process ends
}

}  // namespace server
