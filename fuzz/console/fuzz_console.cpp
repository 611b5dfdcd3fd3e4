// The console's pure part: the action each input byte asks for, and the
// listings it prints from records that came from outside (line and router
// settings, other gateways' lines, names and services heard on the air).
// Checks what holds for any input: only the listed keys act and the help
// text names them; a listing has one text line per row, rows numbered from
// 1, nodes oldest first, and no control byte but tab and line feed.
//
// Input: a run of keys, then records built from the bytes that follow.
#include <fmt/format.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "keys.h"
#include "listings.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Bytes that could steer a terminal; tab and line feed are the listings' own.
void noControls(const std::string& text) {
    for (unsigned char c : text) check(!((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F));
}

std::size_t lines(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

void keys(const std::string& in) {
    static const std::string help = gateway::helpText();
    for (char c : in) {
        gateway::ConsoleAction a = gateway::consoleAction(c);
        bool command = std::strchr("hH?qQVvYlnrtc", c) != nullptr && c != '\0';
        check((a != gateway::ConsoleAction::None) == command);
        // Every key the help text names acts, but for "m", which it names for "r"
        // ("t" and the captures' "c" are not in it: it reads as it always did).
        if (command && c != 'H' && c != 'Q' && c != '?' && c != 'r' && c != 't' && c != 'c')
            check(help.find(std::string("\t") + c + ": ") != std::string::npos);
        if (c == 'm') check(help.find("\tm: Router list.\n") != std::string::npos);
    }
}

std::string text(FuzzedDataProvider& in) {
    return in.ConsumeRandomLengthString(64);
}

void lineRows(FuzzedDataProvider& in) {
    std::string out = gateway::lineHeader();
    std::size_t rows = in.ConsumeIntegralInRange(0, 4);
    for (std::size_t i = 0; i < rows; ++i) {
        server::Line l;
        l.Name = text(in);
        l.Url = text(in);
        l.Anchors = in.ConsumeIntegral<int32_t>();
        l.Scan = in.ConsumeBool();
        l.Advertise = in.ConsumeBool();
        out += gateway::localLineRow(int(i) + 1, l);
        server::RemoteLine r{text(in), text(in), in.ConsumeIntegral<int32_t>(), in.ConsumeBool(),
                             in.ConsumeBool()};
        out += gateway::remoteLineRow(int(i) + 1, text(in), r);
    }
    noControls(out);
    check(lines(out) == 2 + 2 * rows);
}

void routerRows(FuzzedDataProvider& in) {
    std::vector<server::Router> routers(in.ConsumeIntegralInRange(0, 4));
    for (auto& r : routers) {
        r.Name = text(in);
        r.Url = text(in);
        r.Enabled = in.ConsumeBool();
    }
    std::string out = gateway::routerList(routers);
    noControls(out);
    check(lines(out) == 2 + routers.size());
}

// Nodes as the scan path makes them: the MAC and the manufacturer data are
// the gateway's own hex, the rest is what the air sent.
void nodeRows(FuzzedDataProvider& in) {
    const int64_t now = 1'700'000'000'000;
    gateway::PairList nodes(in.ConsumeIntegralInRange(0, 6));
    for (auto& p : nodes) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", in.ConsumeIntegral<uint8_t>(),
                      in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(),
                      in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(),
                      in.ConsumeIntegral<uint8_t>());
        p.Key = mac;
        p.Value.MAC = mac;
        if (in.ConsumeBool()) p.Value.LastTime = now - in.ConsumeIntegral<uint32_t>();
        if (in.ConsumeBool()) p.Value.Connectable = in.ConsumeBool();
        if (in.ConsumeBool()) p.Value.Name = text(in);
        if (in.ConsumeBool()) p.Value.Services = text(in);
        if (in.ConsumeBool()) p.Value.ServiceData = "," + text(in);
        std::string hex;
        for (uint8_t b : in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 40)))
            hex += fmt::format("{:02x}", b);
        if (!hex.empty()) p.Value.ManufactorData = hex;
    }
    std::string out = gateway::nodeList(nodes, now);
    noControls(out);
    check(lines(out) == 3 + nodes.size());
    // Rows numbered from 1, the longest unheard first.
    std::size_t at = out.find('\n', out.find('\n', 1) + 1) + 1;
    double last = 1e300;
    for (std::size_t i = 1; i <= nodes.size(); ++i) {
        int row = 0;
        char mac[32];
        double before = 0;
        check(std::sscanf(out.c_str() + at, "%d %31s %lf", &row, mac, &before) == 3);
        check(row == int(i) && before <= last);
        last = before;
        at = out.find('\n', at) + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    keys(in.ConsumeRandomLengthString(256));
    lineRows(in);
    routerRows(in);
    nodeRows(in);
    return 0;
}
