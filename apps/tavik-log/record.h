// One scan line as the filing task sees it: the fields it needs, checked
// before any of them becomes part of a path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace taviklog {

// The line cut at every comma; the last field keeps the line feed.
std::vector<std::string_view> splitFields(std::string_view line);

// A decimal 64-bit integer with an optional sign, or 0 when the whole text
// is not one (a leading blank included).
int64_t parseInt64(std::string_view s);

// "xx:xx:xx:xx:xx:xx" -> "xxxxxxxxxxxx"; empty when the text has another form.
std::string macWithoutColons(std::string_view addr);

// True when `name` can be used as one plain file name inside a directory:
// not empty, not "." or "..", no separators or control characters, short.
bool safeFileName(std::string_view name);
inline constexpr std::size_t kMaxNameLen = 128;

// The local calendar day of the second `ms / 1000`, as "yymmdd".
std::string dayText(int64_t ms);

// The fields of one line that filing uses; views into the line.
struct Record {
    std::string_view line;
    std::vector<std::string_view> fields;
    int64_t timenow = 0;
    std::string_view anchor;  // field 2
    std::string mac;          // field 3 without colons
    std::string_view manufacturer() const { return fields[5]; }
};

// Checks a line and fills `r`; an error names why the line is not filed.
base::Error parseRecord(std::string_view line, Record& r);

}  // namespace taviklog
