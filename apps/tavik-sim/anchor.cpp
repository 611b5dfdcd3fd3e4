#include "anchor.h"

#include "base/log.h"
#include "base/text.h"

namespace sim {

void LoggingAnchor::onHci(std::span<const uint8_t> packet) {
    base::outf("anchor {}: hci {}\n", ctx_.anchor, base::hexSpacedLower(packet));
}

std::map<std::string, AnchorFactory>& models() {
    static std::map<std::string, AnchorFactory> m{
        {"log", [](const AnchorContext& c) { return std::make_unique<LoggingAnchor>(c); }}};
    return m;
}

void registerModel(const std::string& name, AnchorFactory f) { models()[name] = std::move(f); }

AnchorFactory findModel(const std::string& name) {
    auto it = models().find(name);
    return it == models().end() ? AnchorFactory{} : it->second;
}

}  // namespace sim
