#include "listings.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "base/wallclock.h"
#include "config.h"

namespace gateway {
namespace {

const char* tf(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string helpText() {
    return fmt::format(
        "The following commands are available:\n"
        "\th: this help.\n"
        "\tq: exit program.\n"
        "\tl: Line list.\n"
        "\tn: Node list.\n"
        "\tm: Router list.\n"
        "\tv: verbose off.\n"
        "\tV: verbose on.\n"
        "\tY: Write {}.yaml.\n",
        project);
}

bool Less(const Pair& a, const Pair& b) {
    const int64_t ta = a.Value.LastTime.value_or(0), tb = b.Value.LastTime.value_or(0);
    if (ta != tb) return ta < tb;
    return a.Key < b.Key;
}

std::string lineHeader() {
    return "Line   Router:Name\t\t\tURL\t\t\t\tAnchors\tScan\tAdvertise\n" + std::string(97, '-') + "\n";
}

std::string localLineRow(int row, const server::Line& l) {
    return fmt::format("{:4d}    local:{:<20}\t{:<30}\t{}\t{}\t{}\n", row, base::escapeControls(l.Name),
                       base::escapeControls(l.Url), l.Anchors, tf(l.Scan), tf(l.Advertise));
}

// Texts that came from outside (REST clients, other gateways, the air) are
// shown with control bytes escaped: they must not steer the operator's terminal.
std::string remoteLineRow(int row, const std::string& router, const server::RemoteLine& l) {
    return fmt::format("{:4d}   {:>6}:{:<20}\t{:<30}\t{}\t{}\t{}\n", row, base::escapeControls(router),
                       base::escapeControls(l.name), base::escapeControls(l.url), l.anchors, tf(l.scan),
                       tf(l.advertise));
}

std::string nodeList(PairList nodes, int64_t nowMs) {
    std::sort(nodes.begin(), nodes.end(), Less);
    std::string out =
        "\n    Node\t       Before[s] Conn  Name\t\t\t\tManufactorData\t\t\t\t\t\t\tServices with Data\n" +
        std::string(154, '-') + "\n";
    int row = 0;
    for (const auto& [mac, n] : nodes) {
        const double before = static_cast<double>(nowMs - n.LastTime.value_or(0)) / 1000.0;
        out += fmt::format("{:3d} {} {:10.3f} {:<5} {:<28}\t{:<64}{}{}\n", ++row, mac, before,
                           tf(n.Connectable.value_or(false)), base::escapeControls(n.Name.value_or("")),
                           n.ManufactorData.value_or(""), base::escapeControls(n.Services.value_or("")),
                           base::escapeControls(n.ServiceData.value_or("")));
    }
    return out;
}

std::string connectionList(const std::vector<server::OpenLink>& links, int64_t nowMs) {
    if (links.empty()) return {};
    std::string out = "\n    Connection\t\t       Open[s]    Idle[s]  MTU\n" + std::string(64, '-') + "\n";
    int row = 0;
    for (const auto& l : links)
        out += fmt::format("{:3d} {:<9} {} {:10.3f} {:10.3f}  {}\n", ++row, l.anchorID, l.mac,
                           static_cast<double>(nowMs - l.since) / 1000.0, static_cast<double>(l.idleMs) / 1000.0,
                           l.mtu);
    return out;
}

std::string routerList(const std::vector<server::Router>& routers) {
    std::string out = "Router Name\t\t\t\tURL\n" + std::string(64, '-') + "\n";
    int row = 0;
    for (const auto& r : routers)
        out += fmt::format("{:4d}   {:<20}\t\t{:<20}\n", ++row, base::escapeControls(r.Name), base::escapeControls(r.Url));
    return out;
}

void printLines(server::Server& s, const server::RouterTable& links, base::Duration timeout) {
    std::vector<server::Line> lines;
    std::vector<server::Router> routers;
    {
        std::lock_guard lk(s.Lock);
        for (const auto& [name, l] : s.Lines) lines.push_back(*l);
        for (const auto& [name, r] : s.Routers) routers.push_back(*r);
    }
    std::string local = lineHeader();
    int row = 0;
    for (const auto& l : lines) local += localLineRow(++row, l);
    base::out(local);

    // No lock from here on: a router may be this same gateway.
    for (const auto& r : routers) {
        if (!r.Enabled) continue;
        auto link = links.find(r.Name);
        if (link == links.end() || !link->second.Client) continue;
        server::ListResult res = link->second.Client->GetLines(
            timeout, [&](const server::RemoteLine& l) { base::out(remoteLineRow(++row, r.Name, l)); });
        if (res.err)
            base::plog(fmt::format("{}: {}", res.opening ? "client.ListFeatures failed" : "client.GetLines failed",
                                   res.err.text()));
    }
}

void printNodes(server::Server& s) {
    const int64_t now = base::unixMillis();
    PairList nodes;
    {
        std::lock_guard lk(s.Lock);  // before the scan lock, as everywhere
        std::lock_guard scan(s.advMutex);
        nodes.reserve(s.Nodes.size());
        for (const auto& [mac, n] : s.Nodes) nodes.push_back(Pair{mac, *n});
    }
    base::out(nodeList(std::move(nodes), now) + connectionList(server::openLinks(s), now));
}

void printRouters(server::Server& s) {
    std::vector<server::Router> routers;
    {
        std::lock_guard lk(s.Lock);
        for (const auto& [name, r] : s.Routers) routers.push_back(*r);
    }
    base::out(routerList(routers));
}

}  // namespace gateway
