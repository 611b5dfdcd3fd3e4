#include "server/lines/capture_start.h"

#include <fmt/format.h>

#include "base/log.h"
#include "server/state/server.h"

namespace server {

using ble::hci::socket::AnchorBus;
using ble::hci::socket::CaptureOptions;

namespace {

std::string lowered(std::string_view v) {
    std::string out(v);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

void startCapturesAtStart(AnchorBus& bus, std::string_view line, const LineSettings& ls) {
    const std::string& wanted = ls.captureAtStart;
    const CaptureOptions o{.adv = ls.captureAdv, .size = ls.captureSize};
    for (std::size_t i = 0; i < wanted.size();) {
        std::size_t end = wanted.find(',', i);
        if (end == std::string::npos) end = wanted.size();
        std::string_view id = std::string_view(wanted).substr(i, end - i);
        while (!id.empty() && id.front() == ' ') id.remove_prefix(1);
        while (!id.empty() && id.back() == ' ') id.remove_suffix(1);
        i = end + 1;
        const AnchorRef ref = splitAnchorID(id);
        if (ref.line != lowered(line) || ref.number < 1 || ref.number > std::min(bus.Anchors(), 20)) continue;
        bus.CaptureOf(ref.number).start(o);
        base::plogf("{}: HCI capture started ({} bytes{})", anchorLongID(line, ref.number), o.size,
                    o.adv ? ", with advertising reports" : "");
    }
}

}  // namespace server
