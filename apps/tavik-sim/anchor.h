// What sits behind one channel of the simulated bridge: an anchor model.
// The bridge creates one model per anchor for every gateway connection,
// hands it the gateway's HCI packets, and gives it an HciOut to answer on its
// channel. A controller model is added by writing a class and registering a
// factory under a name (see registerModel); scenarios pick it with `model:`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace sim {

struct Scenario;

// Sends to the gateway on one anchor's channel. Thread-safe; after the
// connection ended the calls do nothing and return false.
class HciOut {
public:
    virtual ~HciOut() = default;
    // One HCI packet (indicator byte first), ryx type 0x15.
    virtual bool sendHci(std::span<const uint8_t> packet) = 0;
    // A text message of the anchor, ryx type 0x7F.
    virtual bool sendText(std::string_view text) = 0;
};

struct AnchorContext {
    int anchor = 0;    // 1-based
    uint8_t channel = 0;
    std::shared_ptr<HciOut> out;
    bool verbose = false;
    const Scenario* scenario = nullptr;  // the session's settings, alive as long as the model
};

class AnchorModel {
public:
    virtual ~AnchorModel() = default;
    // The gateway connected and the anchor's boot text was sent.
    virtual void onConnect() {}
    // One HCI packet from the gateway; runs on the connection's reader
    // thread, so it must not block for long.
    virtual void onHci(std::span<const uint8_t> packet) = 0;
    // The connection ended; `out` no longer delivers.
    virtual void onDisconnect() {}
    // The anchor restarted behind the bridge: it forgets what the gateway
    // set (as after a power cycle); its boot text is sent next.
    virtual void onReboot() {}
};

using AnchorFactory = std::function<std::unique_ptr<AnchorModel>(const AnchorContext&)>;

// Default model: logs what it receives and answers nothing.
class LoggingAnchor : public AnchorModel {
public:
    explicit LoggingAnchor(AnchorContext ctx) : ctx_(std::move(ctx)) {}
    void onHci(std::span<const uint8_t> packet) override;

private:
    AnchorContext ctx_;
};

// Models by name; "log" is always there.
void registerModel(const std::string& name, AnchorFactory f);
AnchorFactory findModel(const std::string& name);  // empty when unknown
std::map<std::string, AnchorFactory>& models();

}  // namespace sim
