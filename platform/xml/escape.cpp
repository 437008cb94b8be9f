#include "platform/xml/escape.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quor::xml {
namespace {

// What one input byte becomes: its text padded to eight bytes, so that every
// byte is written by one eight-byte store and the output moves on by `size`
// (a plain byte is itself, size 1). `look`: the byte needs the rules or the
// bytes after it (a control XML cannot carry; 0xEF, the lead byte of U+FFFE
// and U+FFFF).
struct Entry {
  char text[8] = {};
  uint8_t size = 0;
  bool look = false;
};

struct Table {
  Entry byte[256];
  constexpr Table(bool attribute, bool decimal) {
    for (int c = 0; c < 256; ++c) {
      byte[c].text[0] = static_cast<char>(c);
      byte[c].size = 1;
    }
    for (int c = 0; c < 0x20; ++c) byte[c].look = true;
    Set('&', "&amp;");
    Set('<', "&lt;");
    Set('>', "&gt;");
    Set('\r', decimal ? "&#13;" : "&#xD;");
    if (attribute) {
      Set('"', "&quot;");
      Set('\t', decimal ? "&#9;" : "&#x9;");
      Set('\n', decimal ? "&#10;" : "&#xA;");
    } else {
      Set('\t', "\t");
      Set('\n', "\n");
    }
    byte[0xEF].look = true;
  }
  constexpr void Set(int c, std::string_view text) {
    Entry& e = byte[c];
    for (size_t k = 0; k < text.size(); ++k) e.text[k] = text[k];
    e.size = static_cast<uint8_t>(text.size());
    e.look = false;
  }
};
constexpr Table kTables[2][2] = {{Table(false, false), Table(false, true)}, {Table(true, false), Table(true, true)}};

// Input bytes escaped per pass into a stack room, which then goes to `out`
// whole: the widest text of one byte is six bytes ("&quot;"), and each
// store may write eight.
constexpr size_t kChunk = 2048;
constexpr size_t kRoom = 6 * kChunk + 32;

}  // namespace

void AppendEscaped(std::string& out, std::string_view s, const EscapeRules& rules) {
  using Invalid = EscapeRules::Invalid;
  const Table& table = kTables[rules.attribute][rules.decimalReferences];
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  const size_t size = s.size();
#if defined(__SSE2__)
  // A result's text has markup every few bytes: sixteen bytes are tested at
  // once for anything but plain bytes, which go over by one store.
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&'),
                ef = _mm_set1_epi8(static_cast<char>(0xEF)), quot = _mm_set1_epi8(rules.attribute ? '"' : '<'),
                control = _mm_set1_epi8(0x1F);
#endif
  char room[kRoom];
  size_t i = 0;
  while (i < size) {
    const size_t end = std::min(size, i + kChunk);
    char* o = room;
    while (i < end) {
      size_t stop = end;
#if defined(__SSE2__)
      if (i + 16 <= end) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const __m128i below = _mm_cmpeq_epi8(_mm_min_epu8(v, control), v);  // v <= 0x1F
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_or_si128(below, _mm_cmpeq_epi8(v, lt)),
                                                      _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, ef), _mm_cmpeq_epi8(v, quot)));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask == 0) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
          o += 16;
          i += 16;
          continue;
        }
        // Each plain run goes over by one sixteen-byte store (the room has
        // space past it), each byte that is not by its entry's store.
        size_t pos = 0;
        const auto run = [&](size_t to) {
          if (i + pos + 16 <= size) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos + i)));
          } else {
            std::memcpy(o, bytes + i + pos, to - pos);
          }
          o += to - pos;
        };
        bool look = false;
        for (; mask != 0; mask &= mask - 1) {
          const auto k = static_cast<size_t>(__builtin_ctz(mask));
          run(k);
          pos = k;
          const Entry& e = table.byte[bytes[i + k]];
          if (e.look) {
            look = true;
            break;
          }
          std::memcpy(o, e.text, sizeof e.text);
          o += e.size;
          pos = k + 1;
        }
        if (!look) {
          run(16);
          i += 16;
          continue;
        }
        // The byte that needs a look, below.
        i += pos;
        stop = i + 1;
      }
#endif
      while (i < stop) {
        const unsigned char c = bytes[i];
        const Entry& e = table.byte[c];
        if (!e.look) {
          std::memcpy(o, e.text, sizeof e.text);
          o += e.size;
          ++i;
          continue;
        }
        // A control XML cannot carry, or U+FFFE / U+FFFF (0xEF 0xBF 0xBE or
        // 0xBF); any other 0xEF is plain.
        size_t width = 1;
        if (c == 0xEF) {
          if (!(i + 2 < size && bytes[i + 1] == 0xBF && (bytes[i + 2] == 0xBE || bytes[i + 2] == 0xBF))) {
            *o++ = static_cast<char>(c);
            ++i;
            continue;
          }
          width = 3;
        }
        if (rules.invalid == Invalid::Keep) {
          std::memcpy(o, bytes + i, width);
          o += width;
        } else if (rules.invalid == Invalid::Replace) {
          std::memcpy(o, "\xEF\xBF\xBD", 3);  // U+FFFD
          o += 3;
        }
        i += width;
      }
    }
    out.append(room, static_cast<size_t>(o - room));
  }
}

size_t EscapedSize(std::string_view s, const EscapeRules& rules) {
  using Invalid = EscapeRules::Invalid;
  const Table& table = kTables[rules.attribute][rules.decimalReferences];
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  size_t total = 0;
  for (size_t i = 0; i < s.size();) {
    const Entry& e = table.byte[bytes[i]];
    if (!e.look) {
      total += e.size;
      ++i;
      continue;
    }
    // As AppendEscaped takes a byte that needs a look.
    size_t width = 1;
    if (bytes[i] == 0xEF) {
      if (!(i + 2 < s.size() && bytes[i + 1] == 0xBF && (bytes[i + 2] == 0xBE || bytes[i + 2] == 0xBF))) {
        ++total;
        ++i;
        continue;
      }
      width = 3;
    }
    total += rules.invalid == Invalid::Keep ? width : rules.invalid == Invalid::Replace ? 3 : 0;
    i += width;
  }
  return total;
}

std::string Escaped(std::string_view utf8, const EscapeRules& rules) {
  std::string out;
  out.reserve(utf8.size() + utf8.size() / 8);
  AppendEscaped(out, utf8, rules);
  return out;
}

}  // namespace quor::xml
