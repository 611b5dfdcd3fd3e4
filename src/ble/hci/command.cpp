// The command channel: one exchange at a time under the command token,
// credits from the controller, a reply time-out per attempt and retries
// (the book of it in command.h).
#include "ble/hci/hci.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "base/select.h"
#include "base/text.h"
#include "ble/hci/cmd/err_command.h"

namespace ble::hci {

base::Error HCI::Send(cmd::CommandRef c) { return Send(base::Context::background(), c); }

base::Error HCI::Send(cmd::CommandRef c, cmd::ReplyRef r) { return Send(base::Context::background(), c, r); }

base::Error HCI::Send(const base::Context& ctx, cmd::CommandRef c) {
    auto rep = exchange(ctx, c);
    if (!rep) return rep.error();
    if (!rep->empty() && (*rep)[0] != 0) return ErrCommand((*rep)[0]);
    return {};
}

base::Error HCI::Send(const base::Context& ctx, cmd::CommandRef c, cmd::ReplyRef r) {
    auto rep = exchange(ctx, c);
    if (!rep) return rep.error();
    if (!rep->empty() && (*rep)[0] != 0) return ErrCommand((*rep)[0]);
    return r.Unmarshal(*rep);
}

// The command lock for the whole exchange; waiting for it counts against
// the caller's context like the reply does.
base::Result<std::vector<uint8_t>> HCI::exchange(const base::Context& ctx, cmd::CommandRef c) {
    std::optional<int> token;
    switch (base::select({base::recvCase(cmds_.token(), token), base::eventCase(ctx.done()), base::eventCase(done_)})) {
        case 1:
            return ctx.err().is(base::ErrDeadline()) ? ErrNoResponse() : ctx.err();
        case 2:
            return endCause();
    }
    struct Unlock {
        HCI& h;
        ~Unlock() { h.Unlock(); }
    } unlock{*this};
    return send(ctx, c);
}

base::Result<std::vector<uint8_t>> HCI::send(const base::Context& ctx, cmd::CommandRef c) {
    if (base::Error err = Error()) return err;
    std::shared_ptr<socket::Socket> p = socket();
    if (!p) return base::Error("hci: not started");
    const uint16_t op = c.OpCode();
    // The attempt out: its book entry is the reader's; giving up settles it
    // here and leaves the reader to drop the entry. A reply the reader
    // handed over meanwhile is still taken.
    std::shared_ptr<Commands::Out> pk;
    auto giveUp = [&]() -> std::optional<std::vector<uint8_t>> {
        if (!pk) return std::nullopt;
        auto o = std::exchange(pk, nullptr);
        // The reader settled it first: it hands the reply over next thing.
        if (!cmds_.settle(*o)) return o->reply.recvUntil(base::Clock::now() + kReaderAnswer);
        (void)onReader([op, o](HCI& h) { h.cmds_.forget(op, o); });
        return std::nullopt;
    };
    auto gotReply = [&](std::vector<uint8_t> rep) -> std::vector<uint8_t> {
        stats_->timeoutRun.store(0, std::memory_order_relaxed);
        return rep;
    };
    // The reader has ended: nothing will answer.
    auto ended = [&]() -> base::Result<std::vector<uint8_t>> {
        if (auto rep = giveUp()) return gotReply(std::move(*rep));
        base::out("_");
        return endCause();
    };
    // The caller's time ran out: the controller did not answer in it.
    auto late = [&]() -> base::Result<std::vector<uint8_t>> {
        if (auto rep = giveUp()) return gotReply(std::move(*rep));
        base::Error e = ctx.err();
        if (e && !e.is(base::ErrDeadline())) return e;
        stats_->cmdTimeouts.fetch_add(1, std::memory_order_relaxed);
        stats_->timeoutRun.fetch_add(1, std::memory_order_relaxed);
        return ErrNoResponse();
    };
    const std::optional<base::TimePoint> ctxDeadline = ctx.deadline();

    const int attempts = kAttempts;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::vector<uint8_t> buf;
        if (attempt == 0) {
            std::optional<std::vector<uint8_t>> credit;
            switch (base::select({base::recvCase(cmds_.credits(), credit), base::eventCase(done_), base::eventCase(ctx.done())})) {
                case 1:
                    return ended();
                case 2:
                    return late();
            }
            if (!credit) return ended();
            buf = std::move(*credit);
        }
        buf.assign(kCmdBufSize, 0);

        auto n = cmd::Packet(c, buf);
        if (!n) {
            failAndClose(base::Error("hci: failed to marshal cmd"));
            return Error();
        }
        // Listed before it is written: the reader runs the job before it
        // handles the read that brings the reply. Without a reader no reply
        // comes, and the attempt runs out as it would.
        pk = std::make_shared<Commands::Out>();
        cmds_.opened();
        (void)onReader([op, o = pk](HCI& h) { h.cmds_.put(op, o); });
        auto w = p->Write(std::span<const uint8_t>(buf.data(), *n));
        if (!w || *w != *n) {
            (void)giveUp();
            failAndClose(base::Error(!w ? "hci: failed to send cmd" : "hci: failed to send whole cmd pkt to hci socket"));
            return Error();
        }

        std::optional<std::vector<uint8_t>> rep;
        base::TimePoint by = base::Clock::now() + settings_.replyTimeout;
        if (ctxDeadline && *ctxDeadline < by) by = *ctxDeadline;
        int i = base::select({base::recvCase(pk->reply, rep), base::eventCase(done_), base::eventCase(ctx.done())}, by);
        if (i == 0 && rep) {
            pk = nullptr;  // settled by the reader
            return gotReply(std::move(*rep));
        }
        if (i == 1) return ended();
        if (i == 2 || ctx.isDone() || (ctxDeadline && base::Clock::now() >= *ctxDeadline)) return late();
        if (auto r = giveUp()) return gotReply(std::move(*r));
        stats_->cmdTimeouts.fetch_add(1, std::memory_order_relaxed);
        stats_->timeoutRun.fetch_add(1, std::memory_order_relaxed);
        int id = ID();
        if (attempt == attempts - 1) {
            base::outf("\nhci: no response after {} retries: {}, id: {}", attempts, c.String(), id);
            return ErrNoResponse();
        }
        if (Verbose.load(std::memory_order_relaxed))
            base::outf("\n\thci-retrying({}): {}, id: {}", attempt + 1, c.String(), id);
    }
    return ErrNoResponse();
}

base::Error HCI::handleCommandComplete(const PacketBuf&, evt::Bytes p) {
    evt::CommandComplete e(p);
    cmds_.allow(*e.NumHCICommandPackets());
    const uint16_t op = *e.CommandOpcode();
    if (op == 0) return {};
    std::shared_ptr<Commands::Out> pk = cmds_.take(op);
    auto rp = *e.ReturnParameters();
    // Settled before it is handed over, so that a sender holding its reply
    // finds its command off the count; one whose sender gave up is dropped.
    // Never waits.
    if (!pk || !cmds_.settle(*pk))
        return base::Error("can't find the cmd for CommandCompleteEP: " + base::hexSpacedUpper(p));
    (void)pk->reply.trySend(std::vector<uint8_t>(rp.begin(), rp.end()));
    return {};
}

base::Error HCI::handleCommandStatus(const PacketBuf&, evt::Bytes p) {
    evt::CommandStatus e(p);
    cmds_.allow(*e.NumHCICommandPackets());
    const uint16_t op = *e.CommandOpcode();
    std::shared_ptr<Commands::Out> pk = cmds_.take(op);
    if (!pk || !cmds_.settle(*pk))
        return base::Error("can't find the cmd for CommandStatusEP: " + base::hexSpacedUpper(p));
    (void)pk->reply.trySend(std::vector<uint8_t>{*e.Status()});
    return {};
}

}  // namespace ble::hci
