// The scan record's text from the comma after its time on, written straight
// into a reused buffer: from an advertisement's values, or from its raw data
// in one walk of the AD structures (the scan path's way; same text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ble/advertisement.h"

namespace server {

// Where the texts that the node also keeps lie: positions in the buffer written to.
struct RecordParts {
    std::size_t addrBegin = 0, addrEnd = 0;
    std::size_t mfgBegin = 0, mfgEnd = 0;
    std::size_t svcBegin = 0, svcEnd = 0;
    std::size_t sdBegin = 0, sdEnd = 0;  // starts at the comma before field 8
    std::span<const uint8_t> name;       // the raw path's local name, as sent (a view of its data)

    void shift(std::size_t by) {
        addrBegin += by, addrEnd += by, mfgBegin += by, mfgEnd += by;
        svcBegin += by, svcEnd += by, sdBegin += by, sdEnd += by;
    }
};

// Appends ",line-NN,addr,rssi,C|N,...,name\n" to `out`.
void appendRecordTail(std::string& out, std::string_view line, int anchor, const ble::AdvValues& v,
                      RecordParts* parts);
void appendRecordTail(std::string& out, std::string_view line, int anchor, const ble::RawAdv& r,
                      RecordParts& parts);

// Decimal `v`, right-aligned in `width`.
void appendInt(std::string& out, int64_t v, std::size_t width = 0);

}  // namespace server
