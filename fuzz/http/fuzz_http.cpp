// The gateway's own request-side parsers over arbitrary text: the
// access_token and pretty query parameters and the log line's redaction,
// path and header parameter binding, Accept-Encoding and the gzip writer,
// and the MQTT broker URL. No crash, and what each promises holds.
//
// Input: a first byte choosing the parser, then its text.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/middleware.h"
#include "base/gzip.h"
#include "server/http/http.h"
#include "server/links/mqtt.h"
#include "server/rest/rest_routes.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::string gunzip(const std::string& in) {
    z_stream zs{};
    check(inflateInit2(&zs, 15 + 16) == Z_OK);
    std::string out;
    char buf[4096];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    }
    check(rc == Z_STREAM_END);
    inflateEnd(&zs);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t pick = data[0];
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (pick % 5) {
        case 0: {  // a query string
            auto token = api::accessToken(text);
            (void)server::wantsPretty(text);
            std::string target = "/scan?" + std::string(text);
            auto redacted = server::redactedTarget(target);
            check(redacted.rfind("/scan?", 0) == 0);
            // The log line keeps no token: what the gateway would take from it is the mark.
            auto again = api::accessToken(std::string_view(redacted).substr(6));
            check(!again || *again == "[redacted]");
            check(!token || again);
            check(server::redactedTarget(redacted) == redacted);
            break;
        }
        case 1: {  // a path parameter
            auto s = server::bindPathParam("MAC", text);
            check(s || s.error().text().rfind("Invalid format for parameter MAC: ", 0) == 0);
            auto n = server::bindInt32PathParam("Handle", text);
            if (n) {
                check(s.ok());
                auto back = server::bindInt32PathParam("Handle", fmt::format("{}", *n));
                check(back && *back == *n);
            } else {
                check(n.error().text().rfind("Invalid format for parameter Handle: ", 0) == 0);
            }
            auto braced = server::bracedPath(text);
            check(braced.size() >= text.size());
            break;
        }
        case 2: {  // "connect" header values, one a line
            std::vector<std::string_view> values;
            std::string_view rest = text;
            while (!rest.empty()) {
                auto nl = rest.find('\n');
                values.push_back(rest.substr(0, nl));
                rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
            }
            auto c = server::bindConnectHeader(values);
            check(c || !c.error().text().empty());
            check(!c || values.size() == 1);
            break;
        }
        case 3: {  // Accept-Encoding, and the body it would gzip
            (void)server::acceptsGzip(text);
            check(gunzip(base::gzip(text)) == text);
            break;
        }
        case 4: {  // a broker URL
            auto host = server::brokerHost(text);
            check(host.size() <= text.size() && text.find(host) != std::string_view::npos);
            check(host.empty() || host.back() != '/');
            break;
        }
    }
    return 0;
}
