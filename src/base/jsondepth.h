// How deep a JSON text nests, found over its bytes before any parser runs:
// parsers, copies and writers of JSON values recurse once per level, so a
// text from outside is measured first and refused past the limit.
#pragma once

#include <string_view>

namespace base {

// No JSON taken from outside nests deeper than this.
inline constexpr int kMaxJsonDepth = 64;

// The deepest nesting of arrays and objects in `text`; brackets inside
// strings do not count. Exact for valid JSON; for other text at least as
// deep as any parser gets before it fails.
int jsonDepth(std::string_view text);

}  // namespace base
