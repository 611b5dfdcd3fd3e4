#include "ble/att/cccd.h"

#include <algorithm>
#include <memory>

#include "base/bytes.h"
#include "ble/att/conn.h"
#include "ble/att/server.h"

namespace ble::att {

namespace {

constexpr uint16_t kNotifyBit = 0x0001, kIndicateBit = 0x0002;

// Serves one characteristic's configuration on every connection: the value
// lives in the connection's table, under the declaration handle. Holds
// copies of what it needs, so that a later rebuild (new handles) leaves the
// databases built before it intact.
class cccdHandler final : public ReadHandler, public WriteHandler {
public:
    explicit cccdHandler(const Characteristic& c)
        : decl_(c.Handle), value_(c.ValueHandle), prop_(c.Property), notify_(c.NotifyHandler),
          indicate_(c.IndicateHandler) {}

    void ServeRead(const Request& req, ResponseWriter& rsp) override {
        auto c = std::dynamic_pointer_cast<conn>(req.Conn());
        uint16_t v = 0;
        if (c) {
            auto it = c->cccs->find(decl_);
            if (it != c->cccs->end()) v = it->second;
        }
        const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        (void)rsp.Write(b);
    }

    void ServeWrite(const Request& req, ResponseWriter& rsp) override {
        auto data = req.Data();
        if (data.size() < 2) {
            rsp.SetStatus(ATTError::InvalidAttributeValueLength);
            return;
        }
        auto c = std::dynamic_pointer_cast<conn>(req.Conn());
        auto svr = c ? c->svr.lock() : nullptr;
        if (!svr) {
            rsp.SetStatus(ATTError::Unlikely);
            return;
        }
        uint16_t old = 0;
        if (auto it = c->cccs->find(decl_); it != c->cccs->end()) old = it->second;
        const uint16_t now = base::le16(data.data());

        const uint16_t on = now & ~old, off = old & ~now;
        // Refused whole, before anything starts: a notifier started for one
        // bit and then refused for the other would be recorded nowhere.
        if (((on & kNotifyBit) && !(prop_ & kCharNotify)) || ((on & kIndicateBit) && !(prop_ & kCharIndicate))) {
            rsp.SetStatus(ATTError::Unlikely);
            return;
        }
        if (on & kNotifyBit) svr->subscribe(false, decl_, value_, notify_, req);
        if (off & kNotifyBit) svr->unsubscribe(false, decl_);
        if (on & kIndicateBit) svr->subscribe(true, decl_, value_, indicate_, req);
        if (off & kIndicateBit) svr->unsubscribe(true, decl_);
        (*c->cccs)[decl_] = now;
    }

private:
    const uint16_t decl_, value_;
    const Property prop_;
    const std::shared_ptr<NotifyHandler> notify_, indicate_;
};

}  // namespace

void attachCCCD(Characteristic& c) {
    std::shared_ptr<Descriptor> d = c.CCCD;
    if (!d)
        for (const auto& x : c.Descriptors)
            if (x->UUID == ClientCharacteristicConfigUUID) d = x;
    if (!d) d = NewDescriptor(ClientCharacteristicConfigUUID);
    if (std::find(c.Descriptors.begin(), c.Descriptors.end(), d) == c.Descriptors.end()) c.Descriptors.push_back(d);
    auto h = std::make_shared<cccdHandler>(c);
    d->Property = kCharRead | kCharWriteNR | kCharWrite;
    d->Value.reset();
    d->ReadHandler = h;
    d->WriteHandler = h;
    c.CCCD = d;
}

}  // namespace ble::att
