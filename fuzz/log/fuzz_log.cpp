// Tavik-Log's record and sensor parsers over arbitrary lines: no crash, a
// refused line says why, and what a filed line names lies inside it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quib.h"
#include "record.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (!in.empty()) {
        auto nl = in.find('\n');
        std::string_view line = in.substr(0, nl == std::string_view::npos ? in.size() : nl + 1);
        in.remove_prefix(line.size());
        for (auto f : taviklog::splitFields(line)) check(inside(f, line));
        taviklog::Record r;
        if (auto err = taviklog::parseRecord(line, r)) {
            check(!err.text().empty());
            continue;
        }
        check(inside(r.anchor, line));
        check(r.fields.size() > 5);
        check(r.mac.find(':') == std::string::npos);
        (void)taviklog::safeFileName(r.anchor);
        (void)taviklog::dayText(r.timenow);
        if (taviklog::isQuib(r.manufacturer())) {
            auto q = taviklog::formatQuib(r);
            check(q || !q.error().text().empty());
        }
    }
    return 0;
}
