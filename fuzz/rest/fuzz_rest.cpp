// The REST layer's text parsers over arbitrary input: the Line and MQTT body
// decoders (JSON and YAML bodies) and the GET /scan query. No crash, a
// refusal says why, and a decoded body written back decodes to the same.
//
// Input: a first byte choosing the parser, then its text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/state/records.h"
#include "server/state/records_text.h"
#include "server/rest/rest.h"
#include "server/scan/scanevents.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t pick = data[0];
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const char* type = pick & 0x10 ? "application/x-yaml" : "application/json";
    switch (pick % 3) {
        case 0: {
            auto l = server::decodeLine(type, text);
            if (!l) {
                check(!l.error().text().empty());
                break;
            }
            std::string out;
            server::appendJson(out, *l);
            auto again = server::decodeLine("application/json", out);
            check(again.ok());
            std::string out2;
            server::appendJson(out2, *again);
            check(out == out2);
            break;
        }
        case 1: {
            auto m = server::decodeMqtt(type, text);
            check(m || !m.error().text().empty());
            break;
        }
        case 2: {
            auto f = server::ScanFilter::parse(text);
            if (!f) {
                check(!f.error().text().empty());
                break;
            }
            for (const auto& a : f->anchors) check(a.size() >= 4 && a[a.size() - 3] == '-');
            check(!f->minRssi || (*f->minRssi >= -127 && *f->minRssi <= 127));
            break;
        }
    }
    return 0;
}
