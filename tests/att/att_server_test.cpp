// The ATT server: one table of request and answer bytes over the default
// services (and the extra service of served.h), then what the table cannot
// show: subscriptions and their handler tasks, indications, the MTU's effect
// on notifications, confirmations and the server's log lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "ble/att/client.h"
#include "served.h"

namespace {

using fake::Bytes;
using fake::hex;
using served::iota;
using served::Probe;
using served::Served;
using namespace std::chrono_literals;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One request and its answer; none for a request that gets no answer.
struct Step {
    Bytes req;
    std::optional<Bytes> rsp;
};

enum class On { Default, Extra };

struct Case {
    std::string name;
    On db;
    std::vector<Step> steps;
    // What the write-only characteristic's handler got last, when checked.
    std::optional<Bytes> lastWrite = std::nullopt;
};

const Bytes kName = {'T', 'a', 'v', 'i', 'k'};
const Bytes kNone;  // the answer of a request that gets none

// The characteristic declarations of the default services, as Read By Type
// entries of 7 bytes.
const Bytes kDecl2 = {0x02, 0x00, 0x02, 0x03, 0x00, 0x00, 0x2A}, kDecl4 = {0x04, 0x00, 0x02, 0x05, 0x00, 0x01, 0x2A},
            kDecl6 = {0x06, 0x00, 0x02, 0x07, 0x00, 0x02, 0x2A}, kDecl8 = {0x08, 0x00, 0x02, 0x09, 0x00, 0x03, 0x2A},
            kDeclA = {0x0A, 0x00, 0x02, 0x0B, 0x00, 0x04, 0x2A}, kDeclD = {0x0D, 0x00, 0x20, 0x0E, 0x00, 0x05, 0x2A};

// (handle, 16-bit type) pairs of Find Information over the default services.
const Bytes kInfoAll = {0x01, 0x00, 0x00, 0x28, 0x02, 0x00, 0x03, 0x28, 0x03, 0x00, 0x00, 0x2A, 0x04, 0x00, 0x03,
                        0x28, 0x05, 0x00, 0x01, 0x2A, 0x06, 0x00, 0x03, 0x28, 0x07, 0x00, 0x02, 0x2A, 0x08, 0x00,
                        0x03, 0x28, 0x09, 0x00, 0x03, 0x2A, 0x0A, 0x00, 0x03, 0x28, 0x0B, 0x00, 0x04, 0x2A, 0x0C,
                        0x00, 0x00, 0x28, 0x0D, 0x00, 0x03, 0x28, 0x0E, 0x00, 0x05, 0x2A, 0x0F, 0x00, 0x02, 0x29};

Bytes sub(const Bytes& b, std::size_t from, std::size_t n) {
    return Bytes(b.begin() + long(from), b.begin() + long(from + n));
}

const std::vector<Case>& cases() {
    const Bytes long40 = iota(40, 0);
    const Bytes dyn30 = iota(30, 0x40);
    static const std::vector<Case> all = {
        // Exchange MTU: 23 is the least a client may ask; the answer is always our 515.
        {"mtu 23", On::Default, {{{0x02, 0x17, 0x00}, Bytes{0x03, 0x03, 0x02}}}},
        {"mtu 22 is refused", On::Default, {{{0x02, 0x16, 0x00}, Bytes{0x01, 0x02, 0x00, 0x00, 0x04}}}},
        {"mtu request too short", On::Default, {{{0x02, 0x17}, Bytes{0x01, 0x02, 0x00, 0x00, 0x04}}}},
        {"mtu request too long", On::Default, {{{0x02, 0x17, 0x00, 0x00}, Bytes{0x01, 0x02, 0x00, 0x00, 0x04}}}},
        {"mtu 515: all 15 attributes in one Find Information",
         On::Default,
         {{{0x02, 0x03, 0x02}, Bytes{0x03, 0x03, 0x02}},
          {{0x04, 0x01, 0x00, 0xFF, 0xFF}, cat({{0x05, 0x01}, kInfoAll})}}},
        {"mtu 516: all six declarations in one Read By Type",
         On::Default,
         {{{0x02, 0x04, 0x02}, Bytes{0x03, 0x03, 0x02}},
          {{0x08, 0x01, 0x00, 0xFF, 0xFF, 0x03, 0x28}, cat({{0x09, 0x07}, kDecl2, kDecl4, kDecl6, kDecl8, kDeclA, kDeclD})}}},

        // Find Information: at MTU 23 five pairs fit the 21 bytes after 05 01.
        {"find information, all", On::Default, {{{0x04, 0x01, 0x00, 0xFF, 0xFF}, cat({{0x05, 0x01}, sub(kInfoAll, 0, 20)})}}},
        {"find information, six pairs fill mtu 26 exactly", On::Default,
         {{{0x02, 0x1A, 0x00}, Bytes{0x03, 0x03, 0x02}},
          {{0x04, 0x01, 0x00, 0xFF, 0xFF}, cat({{0x05, 0x01}, sub(kInfoAll, 0, 24)})}}},
        {"find information, last handle", On::Default, {{{0x04, 0x0F, 0x00, 0x0F, 0x00}, Bytes{0x05, 0x01, 0x0F, 0x00, 0x02, 0x29}}}},
        {"find information, 128-bit type", On::Extra,
         {{{0x04, 0x22, 0x00, 0x22, 0x00}, cat({{0x05, 0x02, 0x22, 0x00}, iota(16, 0)})}}},
        {"find information stops where the type's form changes", On::Extra,
         {{{0x04, 0x21, 0x00, 0xFF, 0xFF}, Bytes{0x05, 0x01, 0x21, 0x00, 0x03, 0x28}}}},
        {"find information, handle 0", On::Default, {{{0x04, 0x00, 0x00, 0xFF, 0xFF}, Bytes{0x01, 0x04, 0x00, 0x00, 0x01}}}},
        {"find information, start after end", On::Default, {{{0x04, 0x05, 0x00, 0x04, 0x00}, Bytes{0x01, 0x04, 0x05, 0x00, 0x01}}}},
        {"find information past the database", On::Default, {{{0x04, 0x10, 0x00, 0xFF, 0xFF}, Bytes{0x01, 0x04, 0x10, 0x00, 0x0A}}}},
        {"find information too short", On::Default, {{{0x04, 0x01, 0x00, 0xFF}, Bytes{0x01, 0x04, 0x00, 0x00, 0x04}}}},
        {"find information too long", On::Default, {{{0x04, 0x01, 0x00, 0xFF, 0xFF, 0x00}, Bytes{0x01, 0x04, 0x00, 0x00, 0x04}}}},

        // Find By Type Value.
        {"find by type value, generic access", On::Default,
         {{{0x06, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28, 0x00, 0x18}, Bytes{0x07, 0x01, 0x00, 0x0B, 0x00}}}},
        {"find by type value, last service", On::Default,
         {{{0x06, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28, 0x01, 0x18}, Bytes{0x07, 0x0C, 0x00, 0xFF, 0xFF}}}},
        {"find by type value, extra service", On::Extra,
         {{{0x06, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28, 0xF0, 0xFF}, Bytes{0x07, 0x10, 0x00, 0xFF, 0xFF}}}},
        {"find by type value, no such value", On::Default,
         {{{0x06, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28, 0x0F, 0x18}, Bytes{0x01, 0x06, 0x01, 0x00, 0x0A}}}},
        {"find by type value, empty value", On::Default,
         {{{0x06, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28}, Bytes{0x01, 0x06, 0x01, 0x00, 0x0A}}}},
        {"find by type value over a dynamic attribute", On::Default,
         {{{0x06, 0x01, 0x00, 0xFF, 0xFF, 0x05, 0x2A, 0x00}, Bytes{0x01, 0x06, 0x01, 0x00, 0x01}}}},
        {"find by type value, handle 0", On::Default,
         {{{0x06, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x28, 0x00, 0x18}, Bytes{0x01, 0x06, 0x00, 0x00, 0x01}}}},
        {"find by type value too short", On::Default,
         {{{0x06, 0x01, 0x00, 0xFF, 0xFF, 0x00}, Bytes{0x01, 0x06, 0x00, 0x00, 0x04}}}},

        // Read By Type.
        {"read by type, declarations at mtu 23", On::Default,
         {{{0x08, 0x01, 0x00, 0xFF, 0xFF, 0x03, 0x28}, cat({{0x09, 0x07}, kDecl2, kDecl4, kDecl6})}}},
        {"read by type, device name", On::Default,
         {{{0x08, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x2A}, cat({{0x09, 0x07, 0x03, 0x00}, kName})}}},
        {"read by type, 128-bit type", On::Extra,
         {{cat({{0x08, 0x01, 0x00, 0xFF, 0xFF}, iota(16, 0)}), Bytes{0x09, 0x03, 0x22, 0x00, 0x01}}}},
        {"read by type, dynamic value without read handler", On::Default,
         {{{0x08, 0x01, 0x00, 0xFF, 0xFF, 0x05, 0x2A}, Bytes{0x01, 0x08, 0x01, 0x00, 0x02}}}},
        {"read by type, configuration descriptors", On::Extra,
         {{{0x08, 0x01, 0x00, 0xFF, 0xFF, 0x02, 0x29},
           Bytes{0x09, 0x04, 0x0F, 0x00, 0x00, 0x00, 0x1B, 0x00, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x00}}}},
        {"read by type, a long static value is cut to the room", On::Extra,
         {{{0x08, 0x01, 0x00, 0xFF, 0xFF, 0xF1, 0xFF}, cat({{0x09, 0x15, 0x12, 0x00}, sub(long40, 0, 19)})}}},
        {"read by type, a dynamic value gets the room", On::Extra,
         {{{0x08, 0x01, 0x00, 0xFF, 0xFF, 0xF2, 0xFF}, cat({{0x09, 0x15, 0x15, 0x00}, sub(dyn30, 0, 19)})}}},
        {"read by type, an entry of another length ends the list", On::Extra,
         {{{0x08, 0x01, 0x00, 0xFF, 0xFF, 0x01, 0x29}, Bytes{0x09, 0x06, 0x13, 0x00, 'l', 'o', 'n', 'g'}}}},
        {"read by type, failing handler", On::Extra,
         {{{0x08, 0x01, 0x00, 0xFF, 0xFF, 0xF6, 0xFF}, Bytes{0x01, 0x08, 0x01, 0x00, 0x80}}}},
        {"read by type, nothing of the type", On::Default,
         {{cat({{0x08, 0x01, 0x00, 0xFF, 0xFF}, iota(16, 0)}), Bytes{0x01, 0x08, 0x01, 0x00, 0x0A}}}},
        {"read by type, start after end", On::Default,
         {{{0x08, 0x02, 0x00, 0x01, 0x00, 0x03, 0x28}, Bytes{0x01, 0x08, 0x02, 0x00, 0x01}}}},
        {"read by type, 4-byte type is no form", On::Default,
         {{{0x08, 0x01, 0x00, 0xFF, 0xFF, 0x03, 0x28, 0x00, 0x00}, Bytes{0x01, 0x08, 0x00, 0x00, 0x04}}}},

        // Read.
        {"read, device name", On::Default, {{{0x0A, 0x03, 0x00}, cat({{0x0B}, kName})}}},
        {"read, connection parameters", On::Default,
         {{{0x0A, 0x0B, 0x00}, Bytes{0x0B, 0x06, 0x00, 0x06, 0x00, 0x00, 0x00, 0xD0, 0x07}}}},
        {"read, dynamic without read handler", On::Default, {{{0x0A, 0x0E, 0x00}, Bytes{0x01, 0x0A, 0x0E, 0x00, 0x02}}}},
        {"read, configuration descriptor", On::Default, {{{0x0A, 0x0F, 0x00}, Bytes{0x0B, 0x00, 0x00}}}},
        {"read, handle 0", On::Default, {{{0x0A, 0x00, 0x00}, Bytes{0x01, 0x0A, 0x00, 0x00, 0x01}}}},
        {"read, handle past the database", On::Default, {{{0x0A, 0x00, 0x01}, Bytes{0x01, 0x0A, 0x00, 0x01, 0x01}}}},
        {"read, handle 0xFFFF", On::Default, {{{0x0A, 0xFF, 0xFF}, Bytes{0x01, 0x0A, 0xFF, 0xFF, 0x01}}}},
        {"read too short", On::Default, {{{0x0A, 0x03}, Bytes{0x01, 0x0A, 0x00, 0x00, 0x04}}}},
        {"read too long", On::Default, {{{0x0A, 0x03, 0x00, 0x00}, Bytes{0x01, 0x0A, 0x00, 0x00, 0x04}}}},
        {"read, write-only", On::Extra, {{{0x0A, 0x18, 0x00}, Bytes{0x01, 0x0A, 0x18, 0x00, 0x02}}}},
        {"read, failing handler", On::Extra, {{{0x0A, 0x20, 0x00}, Bytes{0x01, 0x0A, 0x20, 0x00, 0x80}}}},
        {"read, long static value: the first mtu - 1 bytes", On::Extra,
         {{{0x0A, 0x12, 0x00}, cat({{0x0B}, sub(long40, 0, 22)})}}},
        {"read, dynamic value: as much as fits", On::Extra, {{{0x0A, 0x15, 0x00}, cat({{0x0B}, sub(dyn30, 0, 22)})}}},
        {"read after mtu 100: the whole long value", On::Extra,
         {{{0x02, 0x64, 0x00}, Bytes{0x03, 0x03, 0x02}}, {{0x0A, 0x12, 0x00}, cat({{0x0B}, long40})}}},

        // Read Blob.
        {"read blob, from offset 2", On::Default, {{{0x0C, 0x03, 0x00, 0x02, 0x00}, Bytes{0x0D, 'v', 'i', 'k'}}}},
        {"read blob, offset at the end", On::Default, {{{0x0C, 0x03, 0x00, 0x05, 0x00}, Bytes{0x0D}}}},
        {"read blob, offset past the end", On::Default, {{{0x0C, 0x03, 0x00, 0x06, 0x00}, Bytes{0x01, 0x0C, 0x03, 0x00, 0x07}}}},
        {"read blob, long value in parts", On::Extra,
         {{{0x0C, 0x12, 0x00, 0x01, 0x00}, cat({{0x0D}, sub(long40, 1, 22)})},
          {{0x0C, 0x12, 0x00, 0x16, 0x00}, cat({{0x0D}, sub(long40, 22, 18)})},
          {{0x0C, 0x12, 0x00, 0x28, 0x00}, Bytes{0x0D}},
          {{0x0C, 0x12, 0x00, 0x29, 0x00}, Bytes{0x01, 0x0C, 0x12, 0x00, 0x07}}}},
        {"read blob, dynamic value gets the offset", On::Extra,
         {{{0x0C, 0x15, 0x00, 0x16, 0x00}, cat({{0x0D}, sub(dyn30, 22, 8)})}}},
        {"read blob, dynamic without read handler", On::Default,
         {{{0x0C, 0x0E, 0x00, 0x00, 0x00}, Bytes{0x01, 0x0C, 0x0E, 0x00, 0x02}}}},
        {"read blob, bad handle", On::Default, {{{0x0C, 0x00, 0x00, 0x00, 0x00}, Bytes{0x01, 0x0C, 0x00, 0x00, 0x01}}}},
        {"read blob too short", On::Default, {{{0x0C, 0x03, 0x00, 0x00}, Bytes{0x01, 0x0C, 0x00, 0x00, 0x04}}}},

        // Read By Group Type.
        {"read by group type, primary services", On::Default,
         {{{0x10, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28},
           Bytes{0x11, 0x06, 0x01, 0x00, 0x0B, 0x00, 0x00, 0x18, 0x0C, 0x00, 0xFF, 0xFF, 0x01, 0x18}}}},
        {"read by group type, from the second service", On::Default,
         {{{0x10, 0x02, 0x00, 0xFF, 0xFF, 0x00, 0x28}, Bytes{0x11, 0x06, 0x0C, 0x00, 0xFF, 0xFF, 0x01, 0x18}}}},
        {"read by group type, three services", On::Extra,
         {{{0x10, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28},
           Bytes{0x11, 0x06, 0x01, 0x00, 0x0B, 0x00, 0x00, 0x18, 0x0C, 0x00, 0x0F, 0x00, 0x01, 0x18, 0x10, 0x00, 0xFF,
                 0xFF, 0xF0, 0xFF}}}},
        {"read by group type, a dynamic value fails even after entries", On::Extra,
         {{{0x10, 0x01, 0x00, 0xFF, 0xFF, 0x01, 0x29}, Bytes{0x01, 0x10, 0x01, 0x00, 0x06}}}},
        {"read by group type, nothing of the type", On::Default,
         {{{0x10, 0x01, 0x00, 0xFF, 0xFF, 0x01, 0x28}, Bytes{0x01, 0x10, 0x01, 0x00, 0x0A}}}},
        {"read by group type, handle 0", On::Default,
         {{{0x10, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x28}, Bytes{0x01, 0x10, 0x00, 0x00, 0x01}}}},
        {"read by group type too short", On::Default,
         {{{0x10, 0x01, 0x00, 0xFF, 0xFF, 0x00}, Bytes{0x01, 0x10, 0x00, 0x00, 0x04}}}},

        // Write and Write Command.
        {"write", On::Extra, {{{0x12, 0x18, 0x00, 0x01, 0x02, 0x03}, Bytes{0x13}}}, Bytes{0x01, 0x02, 0x03}},
        {"write of nothing", On::Extra, {{{0x12, 0x18, 0x00}, Bytes{0x13}}}, Bytes{}},
        {"write to read-only", On::Default, {{{0x12, 0x03, 0x00, 0x41}, Bytes{0x01, 0x12, 0x03, 0x00, 0x03}}}},
        {"write, handle 0", On::Default, {{{0x12, 0x00, 0x00, 0x41}, Bytes{0x01, 0x12, 0x00, 0x00, 0x01}}}},
        {"write too short", On::Default, {{{0x12, 0x03}, Bytes{0x01, 0x12, 0x00, 0x00, 0x04}}}},
        {"configuration: indications on Service Changed, then off", On::Default,
         {{{0x12, 0x0F, 0x00, 0x02, 0x00}, Bytes{0x13}},
          {{0x0A, 0x0F, 0x00}, Bytes{0x0B, 0x02, 0x00}},
          {{0x12, 0x0F, 0x00, 0x00, 0x00}, Bytes{0x13}},
          {{0x0A, 0x0F, 0x00}, Bytes{0x0B, 0x00, 0x00}}}},
        {"configuration: notifications on a characteristic without the property", On::Default,
         {{{0x12, 0x0F, 0x00, 0x01, 0x00}, Bytes{0x01, 0x12, 0x0F, 0x00, 0x0E}},
          {{0x0A, 0x0F, 0x00}, Bytes{0x0B, 0x00, 0x00}}}},
        {"configuration: one byte", On::Default, {{{0x12, 0x0F, 0x00, 0x02}, Bytes{0x01, 0x12, 0x0F, 0x00, 0x0D}}}},
        {"write command", On::Extra, {{{0x52, 0x18, 0x00, 0x09}, std::nullopt}}, Bytes{0x09}},
        {"write command too short is ignored", On::Extra, {{{0x52, 0x18, 0x00}, std::nullopt}}, std::nullopt},
        {"write command to read-only or a bad handle: no answer", On::Default,
         {{{0x52, 0x03, 0x00, 0x41}, std::nullopt}, {{0x52, 0x00, 0x01, 0x41}, std::nullopt}}},

        // Prepared writes.
        {"prepare and execute", On::Extra,
         {{{0x16, 0x18, 0x00, 0x00, 0x00, 0x41, 0x42}, Bytes{0x17, 0x18, 0x00, 0x00, 0x00, 0x41, 0x42}},
          {{0x16, 0x18, 0x00, 0x02, 0x00, 0x43}, Bytes{0x17, 0x18, 0x00, 0x02, 0x00, 0x43}},
          {{0x18, 0x01}, Bytes{0x19}}},
         Bytes{0x41, 0x42, 0x43}},
        {"prepare then cancel", On::Extra,
         {{{0x16, 0x18, 0x00, 0x00, 0x00, 0x41}, Bytes{0x17, 0x18, 0x00, 0x00, 0x00, 0x41}},
          {{0x18, 0x00}, Bytes{0x19}},
          {{0x18, 0x01}, Bytes{0x19}}}},
        {"a cancel makes the next prepared write start afresh", On::Extra,
         {{{0x16, 0x18, 0x00, 0x00, 0x00, 0x41}, Bytes{0x17, 0x18, 0x00, 0x00, 0x00, 0x41}},
          {{0x18, 0x00}, Bytes{0x19}},
          {{0x16, 0x18, 0x00, 0x00, 0x00, 0x44}, Bytes{0x17, 0x18, 0x00, 0x00, 0x00, 0x44}},
          {{0x18, 0x01}, Bytes{0x19}}},
         Bytes{0x44}},
        {"execute with nothing prepared", On::Default, {{{0x18, 0x01}, Bytes{0x19}}}},
        {"execute with unknown flags", On::Default, {{{0x18, 0x02}, Bytes{0x19}}}},
        {"execute too short", On::Default, {{{0x18}, Bytes{0x01, 0x18, 0x00, 0x00, 0x04}}}},
        {"prepare to read-only", On::Default,
         {{{0x16, 0x03, 0x00, 0x00, 0x00, 0x41}, Bytes{0x01, 0x16, 0x03, 0x00, 0x03}}}},
        {"prepare, bad handle", On::Default,
         {{{0x16, 0x00, 0x01, 0x00, 0x00, 0x41}, Bytes{0x01, 0x16, 0x00, 0x01, 0x01}}}},
        {"prepare too short", On::Default, {{{0x16, 0x03, 0x00, 0x00}, Bytes{0x01, 0x16, 0x00, 0x00, 0x04}}}},
        {"prepare longer than the mtu cannot be echoed", On::Extra,
         {{cat({{0x16, 0x18, 0x00, 0x00, 0x00}, iota(19, 0)}), Bytes{0x01, 0x16, 0x00, 0x00, 0x04}},
          {{0x18, 0x01}, Bytes{0x19}}},
         std::nullopt},
        {"prepare queue is capped at 512 bytes; what was accepted stays", On::Extra,
         {{{0x02, 0x03, 0x02}, Bytes{0x03, 0x03, 0x02}},
          {cat({{0x16, 0x18, 0x00, 0x00, 0x00}, iota(255, 0), iota(255, 0)}),
           cat({{0x17, 0x18, 0x00, 0x00, 0x00}, iota(255, 0), iota(255, 0)})},
          {{0x16, 0x18, 0x00, 0xFE, 0x01, 0xA0, 0xA1}, Bytes{0x17, 0x18, 0x00, 0xFE, 0x01, 0xA0, 0xA1}},
          {{0x16, 0x18, 0x00, 0x00, 0x02, 0xA2}, Bytes{0x01, 0x16, 0x18, 0x00, 0x09}},
          {{0x18, 0x01}, Bytes{0x19}}},
         cat({iota(255, 0), iota(255, 0), {0xA0, 0xA1}})},

        // Anything else is not supported.
        {"read multiple", On::Default, {{{0x0E, 0x03, 0x00, 0x05, 0x00}, Bytes{0x01, 0x0E, 0x00, 0x00, 0x06}}}},
        {"opcode 0x00", On::Default, {{{0x00}, Bytes{0x01, 0x00, 0x00, 0x00, 0x06}}}},
        {"opcode 0xFF", On::Default, {{{0xFF, 0x01}, Bytes{0x01, 0xFF, 0x00, 0x00, 0x06}}}},
        {"a response from the peer", On::Default, {{{0x0B, 0x01}, Bytes{0x01, 0x0B, 0x00, 0x00, 0x06}}}},
    };
    return all;
}

TEST(ATTServer, AnswersEveryRequestAsTheTableSays) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Probe probe;
        Served s(c.db == On::Default ? served::defaultDB() : served::extraDB(probe));
        ASSERT_TRUE(s.srv);
        for (const Step& st : c.steps) {
            if (st.rsp) {
                EXPECT_EQ(hex(s.ask(st.req)), hex(*st.rsp)) << "request " << hex(st.req);
            } else {
                s.conn->inject(st.req);
            }
        }
        // Requests are answered in order: a last one shows that nothing
        // answered the requests that get no answer.
        const std::size_t before = s.conn->written().size();
        EXPECT_EQ(hex(s.ask({0x0A, 0x05, 0x00})), hex({0x0B, 0x00, 0x80}));
        EXPECT_EQ(s.conn->written().size(), before + 1);
        if (c.lastWrite) {
            EXPECT_EQ(probe.writeCount(), 1u);
            EXPECT_EQ(hex(probe.lastWrite()), hex(*c.lastWrite));
        } else {
            EXPECT_EQ(probe.writeCount(), 0u);
        }
    }
}

TEST(ATTServer, NewServerTakesReceiveMTUsFrom23To515) {
    for (int mtu : {22, 23, 515, 516}) {
        auto conn = std::make_shared<fake::Conn>();
        conn->SetRxMTU(mtu);
        auto s = ble::att::NewServer(served::defaultDB(), conn);
        if (mtu == 22 || mtu == 516)
            EXPECT_EQ(s.error().text(), "invalid MTU") << mtu;
        else
            EXPECT_TRUE(s) << mtu;
    }
}

int threads() { return int(testsupport::threadCount()); }

TEST(ATTServer, NotifyHandlerRunsWhileSubscribed) {
    Probe p;
    Served s(served::extraDB(p));
    const int base = threads();
    EXPECT_EQ(hex(s.ask({0x12, 0x1B, 0x00, 0x01, 0x00})), hex({0x13}));
    ASSERT_TRUE(p.notify.started.recvUntil(base::Clock::now() + fake::kDeadline));
    EXPECT_EQ(threads(), base + 1);
    EXPECT_EQ(hex(s.ask({0x0A, 0x1B, 0x00})), hex({0x0B, 0x01, 0x00}));

    // At MTU 23 a notification carries 20 value bytes.
    const std::size_t from = s.conn->written().size();
    (void)p.notify.send.trySend(iota(200, 0));
    auto r = p.notify.results.recvUntil(base::Clock::now() + fake::kDeadline);
    ASSERT_TRUE(r && *r);
    auto n = s.waitPDU(0x1B, from);
    ASSERT_TRUE(n);
    EXPECT_EQ(hex(*n), hex(cat({{0x1B, 0x1A, 0x00}, iota(20, 0)})));

    // Indications are not this characteristic's: refused, and nothing changes.
    EXPECT_EQ(hex(s.ask({0x12, 0x1B, 0x00, 0x03, 0x00})), hex({0x01, 0x12, 0x1B, 0x00, 0x0E}));
    EXPECT_EQ(hex(s.ask({0x0A, 0x1B, 0x00})), hex({0x0B, 0x01, 0x00}));

    EXPECT_EQ(hex(s.ask({0x12, 0x1B, 0x00, 0x00, 0x00})), hex({0x13}));
    ASSERT_TRUE(p.notify.ended.recvUntil(base::Clock::now() + fake::kDeadline));
    EXPECT_TRUE(testsupport::eventually([&] { return threads() == base; })) << threads() << " threads, " << base << " before";
}

TEST(ATTServer, RefusedConfigurationStartsNothing) {
    Probe p;
    Served s(served::extraDB(p));
    const int base = threads();
    // Both bits on a characteristic that only notifies: refused whole.
    EXPECT_EQ(hex(s.ask({0x12, 0x1B, 0x00, 0x03, 0x00})), hex({0x01, 0x12, 0x1B, 0x00, 0x0E}));
    EXPECT_EQ(hex(s.ask({0x0A, 0x1B, 0x00})), hex({0x0B, 0x00, 0x00}));
    EXPECT_EQ(threads(), base);
    EXPECT_FALSE(p.notify.started.tryRecv());
    s.end();
    EXPECT_FALSE(p.notify.started.tryRecv());
}

TEST(ATTServer, LinkEndEndsEveryHandlerAndLogsTheConfigurations) {
    base::setLogLevel(spdlog::level::info);
    Probe p;
    const int base = threads();
    testing::internal::CaptureStdout();
    {
        Served s(served::extraDB(p));
        EXPECT_EQ(hex(s.ask({0x12, 0x1B, 0x00, 0x01, 0x00})), hex({0x13}));
        EXPECT_EQ(hex(s.ask({0x12, 0x1E, 0x00, 0x02, 0x00})), hex({0x13}));
        ASSERT_TRUE(p.notify.started.recvUntil(base::Clock::now() + fake::kDeadline));
        ASSERT_TRUE(p.indicate.started.recvUntil(base::Clock::now() + fake::kDeadline));
        EXPECT_EQ(threads(), base + 4);  // main, receive, two handlers
        s.end();  // returns once Loop has
        EXPECT_TRUE(p.notify.ended.tryRecv());
        EXPECT_TRUE(p.indicate.ended.tryRecv());
    }
    const std::string out = testing::internal::GetCapturedStdout();
    base::setLogLevel(spdlog::level::warn);
    EXPECT_TRUE(testsupport::eventually([&] { return threads() == base; })) << threads() << " threads, " << base << " before";
    EXPECT_NE(out.find("cleanup ccc=0x01"), std::string::npos) << out;
    EXPECT_NE(out.find("cleanup ccc=0x02"), std::string::npos) << out;
}

TEST(ATTServer, IndicationWaitsForItsConfirmation) {
    Probe p;
    Served s(served::extraDB(p));
    EXPECT_EQ(hex(s.ask({0x12, 0x1E, 0x00, 0x02, 0x00})), hex({0x13}));
    (void)p.indicate.send.trySend(Bytes{'a', 'b', 'c'});
    auto ind = s.waitPDU(0x1D);
    ASSERT_TRUE(ind);
    EXPECT_EQ(hex(*ind), hex({0x1D, 0x1D, 0x00, 'a', 'b', 'c'}));
    EXPECT_FALSE(p.indicate.results.tryRecv());  // not confirmed yet
    s.conn->inject({0x1E});
    auto r = p.indicate.results.recvUntil(base::Clock::now() + fake::kDeadline);
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().text();
    EXPECT_EQ(**r, 6u);
    // The confirmation got no answer: the next answer is the read's.
    EXPECT_EQ(hex(s.ask({0x0A, 0x03, 0x00})), hex(cat({{0x0B}, kName})));
}

TEST(ATTServer, AConfirmationRightBehindItsIndicationCounts) {
    Probe p;
    Served s(served::extraDB(p), ble::att::Settings{.indicationTimeout = std::chrono::hours(1)});
    EXPECT_EQ(hex(s.ask({0x12, 0x1E, 0x00, 0x02, 0x00})), hex({0x13}));
    // The peer confirms as soon as the indication is written, before the
    // sender can have begun to wait.
    s.conn->expect({0x1D, 0x1D, 0x00, 'a'}, {{0x1E}});
    testing::internal::CaptureStdout();
    (void)p.indicate.send.trySend(Bytes{'a'});
    auto r = p.indicate.results.recvUntil(base::Clock::now() + fake::kDeadline);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().text();
    EXPECT_EQ(out.find("spurious"), std::string::npos) << out;
    s.conn->verify();
}

TEST(ATTServer, IndicationFailsAtOnceWhenTheLinkEnds) {
    Probe p;
    Served s(served::extraDB(p), ble::att::Settings{.indicationTimeout = std::chrono::hours(1)});
    EXPECT_EQ(hex(s.ask({0x12, 0x1E, 0x00, 0x02, 0x00})), hex({0x13}));
    (void)p.indicate.send.trySend(Bytes{'a'});
    ASSERT_TRUE(s.waitPDU(0x1D));
    s.end();
    auto r = p.indicate.results.tryRecv();  // the handler has ended by now
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().is(base::ErrClosed())) << r->error().text();
}

TEST(ATTServer, UnconfirmedIndicationTimesOutAndTheLinkStays) {
    Probe p;
    Served s(served::extraDB(p), ble::att::Settings{.indicationTimeout = std::chrono::milliseconds(30)});
    EXPECT_EQ(hex(s.ask({0x12, 0x1E, 0x00, 0x02, 0x00})), hex({0x13}));
    (void)p.indicate.send.trySend(Bytes{'a'});
    auto r = p.indicate.results.recvUntil(base::Clock::now() + fake::kDeadline);
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().text(), "req timeout");
    EXPECT_TRUE(r->error().is(ble::att::ErrSeqProtoTimeout()));
    EXPECT_EQ(hex(s.ask({0x0A, 0x03, 0x00})), hex(cat({{0x0B}, kName})));
    // The buffer came back: the next indication goes out.
    const std::size_t from = s.conn->written().size();
    (void)p.indicate.send.trySend(Bytes{'b'});
    EXPECT_TRUE(s.waitPDU(0x1D, from));
}

TEST(ATTServer, NotificationsCarryMTUMinusThreeAfterAnExchange) {
    Probe p;
    Served s(served::extraDB(p));
    EXPECT_EQ(hex(s.ask({0x12, 0x1B, 0x00, 0x01, 0x00})), hex({0x13}));
    EXPECT_EQ(hex(s.ask({0x02, 0x64, 0x00})), hex({0x03, 0x03, 0x02}));
    EXPECT_EQ(s.conn->TxMTU(), 100);
    const std::size_t from = s.conn->written().size();
    (void)p.notify.send.trySend(iota(200, 0));
    auto r = p.notify.results.recvUntil(base::Clock::now() + fake::kDeadline);
    ASSERT_TRUE(r && *r);
    auto n = s.waitPDU(0x1B, from);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->size(), 100u);
    EXPECT_EQ(hex(*n), hex(cat({{0x1B, 0x1A, 0x00}, iota(97, 0)})));
}

TEST(ATTServer, AnMTUExchangeDoesNotWaitForAnUnconfirmedIndication) {
    Probe p;
    Served s(served::extraDB(p), ble::att::Settings{.indicationTimeout = std::chrono::hours(1)});
    EXPECT_EQ(hex(s.ask({0x12, 0x1E, 0x00, 0x02, 0x00})), hex({0x13}));
    (void)p.indicate.send.trySend(iota(200, 0));
    ASSERT_TRUE(s.waitPDU(0x1D));
    // The peer asks on before it confirms: the exchange and the read behind
    // it are answered while the indication still waits.
    EXPECT_EQ(hex(s.ask({0x02, 0x64, 0x00})), hex({0x03, 0x03, 0x02}));
    EXPECT_EQ(hex(s.ask({0x0A, 0x03, 0x00})), hex(cat({{0x0B}, kName})));
    s.conn->inject({0x1E});
    auto r = p.indicate.results.recvUntil(base::Clock::now() + fake::kDeadline);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, 23u);  // sent before the exchange: 20 value bytes
    // The next one has the new size.
    const std::size_t from = s.conn->written().size();
    (void)p.indicate.send.trySend(iota(200, 0));
    auto ind = s.waitPDU(0x1D, from);
    ASSERT_TRUE(ind);
    EXPECT_EQ(ind->size(), 100u);
    s.conn->inject({0x1E});
    r = p.indicate.results.recvUntil(base::Clock::now() + fake::kDeadline);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, 100u);
}

TEST(ATTServer, SpuriousConfirmationIsLoggedAndDropped) {
    Served s(served::defaultDB());
    testing::internal::CaptureStdout();
    s.conn->inject({0x1E});
    EXPECT_EQ(hex(s.ask({0x0A, 0x03, 0x00})), hex(cat({{0x0B}, kName})));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("received a spurious confirmation"), std::string::npos) << out;
    EXPECT_EQ(s.conn->written().size(), 1u);
}

TEST(ATTServer, RequestsAndAnswersAreLoggedAtDebugLevel) {
    base::setLogLevel(spdlog::level::debug);
    testing::internal::CaptureStdout();
    {
        Probe p;
        Served s(served::extraDB(p));
        EXPECT_EQ(hex(s.ask({0x16, 0x18, 0x00, 0x00, 0x00, 0x41, 0x42})), hex({0x17, 0x18, 0x00, 0x00, 0x00, 0x41, 0x42}));
        EXPECT_EQ(hex(s.ask({0x0A, 0x03, 0x00})), hex(cat({{0x0B}, kName})));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    base::setLogLevel(spdlog::level::warn);
    for (const char* want : {"server req=\"0A 03 00\"", "server rsp=\"0B 54 61 76 69 6B\"",
                             "handlePrepareWriteRequest -> r.AttributeHandle=24",
                             "handleATT PartAttributeValue=\"data: 4142, offset: 0, 0x0\\n\"",
                             "server db=\"Generating attribute table:\"", "server db=\"handle   endh   type\"",
                             "server db=\"0x0001 0x000B 0x2800 [00 18]\"", "server db=\"0x000E 0x0000 0x2a05\""})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

// A peer that floods the server with confirmations nobody asked for costs a
// few log lines, not one each; the link goes on.
TEST(ATTServer, AFloodOfSpuriousConfirmationsIsLoggedAFewTimes) {
    auto diag = std::make_shared<base::RateLimit>("anchor 7");
    Served s(served::defaultDB(), {}, diag);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto from = base::Clock::now();
    for (int i = 0; i < 5000; ++i) s.conn->inject({0x1E});
    EXPECT_EQ(hex(s.ask({0x0A, 0x03, 0x00})), hex(cat({{0x0B}, kName})));
    const auto took = base::Clock::now() - from;
    // Then one line tells how many were held back.
    EXPECT_TRUE(testsupport::eventually([&] { return diag->pending() == 0; }));
    const std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
    fake::expectLimited(fake::countOf(out, "server received a spurious confirmation"), 5000, took, *diag);
    EXPECT_NE(err.find("anchor 7: " + std::to_string(diag->suppressed()) + " more suppressed"), std::string::npos)
        << err;
}

}  // namespace
