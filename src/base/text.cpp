#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace base {
namespace {

std::string hex(Bytes b, const char* digits, bool spaced) {
    std::string s;
    s.reserve(b.size() * (spaced ? 3 : 2));
    for (std::size_t i = 0; i < b.size(); ++i) {
        // The space goes before each byte but the first, so none trails: two bytes give 5
        // characters, and an empty input gives an empty string.
        if (spaced && i) s.push_back(' ');
        s.push_back(digits[b[i] >> 4]);
        s.push_back(digits[b[i] & 15]);
    }
    return s;
}

constexpr const char* kLower = "0123456789abcdef";
constexpr const char* kUpper = "0123456789ABCDEF";

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 if invalid.
std::size_t utf8At(std::string_view s, std::size_t i, uint32_t& cp) {
    auto c = static_cast<uint8_t>(s[i]);
    std::size_t n;
    uint32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this check also keeps the reads of s[i
    // + k] in bounds.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        auto d = static_cast<uint8_t>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82, then 0x20AC.
        cp = (cp << 6) | (d & 0x3F);
    }
    // `min` rejects overlong forms: C0 80 decodes to 0, below 0x80, though its bit patterns are
    // well formed. Surrogates and values past 0x10FFFF are not characters either.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// A backslash, `letter` and `cp` in `width` lower-case hexadecimal digits: \x0a, \u2028.
void escapeCode(std::string& out, char letter, uint32_t cp, int width) {
    out.push_back('\\');
    out.push_back(letter);
    for (int shift = 4 * (width - 1); shift >= 0; shift -= 4) out.push_back(kLower[(cp >> shift) & 15]);
}

}  // namespace

std::string hexLower(Bytes b) { return hex(b, kLower, false); }
std::string hexUpper(Bytes b) { return hex(b, kUpper, false); }
std::string hexSpacedUpper(Bytes b) { return hex(b, kUpper, true); }
std::string hexSpacedLower(Bytes b) { return hex(b, kLower, true); }

std::string escapeControls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        // Unsigned, so that bytes of 0x80 and up, negative where char is signed, do not pass for
        // controls.
        auto c = static_cast<uint8_t>(ch);
        if (c >= 0x20 && c != 0x7F) {
            out.push_back(ch);
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\x";
                out.push_back(kLower[c >> 4]);
                out.push_back(kLower[c & 15]);
        }
    }
    return out;
}

std::string quote(std::string_view s) {
    std::string q = "\"";
    for (std::size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        std::size_t n = utf8At(s, i, cp);
        if (n == 0) {
            auto c = static_cast<uint8_t>(s[i]);
            q += "\\x";
            q.push_back(kLower[c >> 4]);
            q.push_back(kLower[c & 15]);
            // Only the one bad byte is consumed, so decoding resumes at the next byte and a valid
            // character right after it is kept.
            ++i;
            continue;
        }
        if (n == 1) {
            char c = s[i];
            switch (c) {
                case '"': q += "\\\""; break;
                case '\\': q += "\\\\"; break;
                case '\a': q += "\\a"; break;
                case '\b': q += "\\b"; break;
                case '\f': q += "\\f"; break;
                case '\n': q += "\\n"; break;
                case '\r': q += "\\r"; break;
                case '\t': q += "\\t"; break;
                case '\v': q += "\\v"; break;
                default:
                    if (cp < 0x20 || cp == 0x7F) {
                        q += "\\x";
                        q.push_back(kLower[cp >> 4]);
                        q.push_back(kLower[cp & 15]);
                    } else {
                        q.push_back(c);
                    }
            }
        } else if (cp < 0xA0 || cp == 0xAD || cp == 0xFEFF || (cp >= 0x2028 && cp <= 0x2029)) {
            // C1 controls and a few invisible ones are escaped as code points.
            char buf[16];
            std::snprintf(buf, sizeof buf, cp > 0xFFFF ? "\\U%08x" : "\\u%04x", cp);
            q += buf;
        } else {
            q.append(s.substr(i, n));
        }
        i += n;
    }
    q.push_back('"');
    return q;
}

std::string debugQuote(std::string_view s) {
    std::string q;
    q.reserve(s.size() + 2);
    q.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        std::size_t n = utf8At(s, i, cp);
        if (n == 0) {
            escapeCode(q, 'x', static_cast<uint8_t>(s[i]), 2);
            ++i;
            continue;
        }
        switch (cp) {
            case '"': q += "\\\""; break;
            case '\\': q += "\\\\"; break;
            case '\n': q += "\\n"; break;
            case '\r': q += "\\r"; break;
            case '\t': q += "\\t"; break;
            default:
                // fmt's own table of printable code points, so that the look stays the one it had.
                if (cp >= 0x20 && cp != 0x7F && fmt::detail::is_printable(cp))
                    q.append(s.substr(i, n));
                else if (cp < 0x100)
                    escapeCode(q, 'x', cp, 2);
                else if (cp < 0x10000)
                    escapeCode(q, 'u', cp, 4);
                else
                    escapeCode(q, 'U', cp, 8);
        }
        i += n;
    }
    q.push_back('"');
    return q;
}

std::size_t countChar(std::string_view s, char c) {
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kOnes = 0x0101010101010101ull;
    const uint64_t pattern = kOnes * static_cast<uint8_t>(c);
    std::size_t n = 0, i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        w ^= pattern;  // a matching byte is now zero
        // The high bit of each byte is set exactly when that byte is zero;
        // moved down to ones, the product sums them in its top byte.
        const uint64_t zero = ~(((w & kLow7) + kLow7) | w | kLow7) >> 7;
        // With three matching bytes `zero` holds three 0x01 bytes, and the top byte of the product
        // is 3. A sum is at most 8, so no byte carries into the next.
        n += static_cast<std::size_t>((zero * kOnes) >> 56);
    }
    for (; i < s.size(); ++i) n += s[i] == c;
    return n;
}

namespace {
char lowerChar(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
}  // namespace

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerChar(c);
    return out;
}

std::string lowerFirst(std::string s) {
    if (!s.empty()) s[0] = lowerChar(s[0]);
    return s;
}

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerChar(x) == lowerChar(y); });
}

std::string errnoText(int err) { return lowerFirst(std::strerror(err)); }

char* writeAnchorLongID(char* p, std::string_view line, int number) {
    std::memcpy(p, line.data(), line.size());
    p += line.size();
    *p++ = '-';
    if (number >= 0 && number < 10) *p++ = '0';
    return std::to_chars(p, p + 11, number).ptr;
}

std::string anchorLongID(std::string_view line, int number) {
    std::string s(line.size() + 12, '\0');
    s.resize(static_cast<std::size_t>(writeAnchorLongID(s.data(), line, number) - s.data()));
    return s;
}

}  // namespace base
