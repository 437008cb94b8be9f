#include "platform/xml/escape.h"

#include <cstring>

namespace quor::xml {
namespace {

// Bytes that may need more than copying: controls, the markup characters,
// 0xEF (U+FFFE and U+FFFF begin with it), and in attributes the quote, tab
// and line feed too. Everything else is copied in runs.
struct Attention {
  bool byte[256] = {};
  constexpr explicit Attention(bool attribute) {
    for (int c = 0; c < 0x20; ++c) byte[c] = attribute || (c != '\t' && c != '\n');
    byte[static_cast<unsigned char>('&')] = byte[static_cast<unsigned char>('<')] =
        byte[static_cast<unsigned char>('>')] = byte[0xEF] = true;
    byte[static_cast<unsigned char>('"')] = attribute;
  }
};
constexpr Attention kText(false), kAttribute(true);

// A replacement padded to a fixed width, so that it is copied by one store.
struct Replacement {
  char text[8] = {};
  size_t size = 0;
  constexpr explicit Replacement(std::string_view s) : size(s.size()) {
    for (size_t k = 0; k < s.size(); ++k) text[k] = s[k];
  }
};
constexpr Replacement kAmp("&amp;"), kLt("&lt;"), kGt("&gt;"), kQuot("&quot;"), kCrHex("&#xD;"), kCrDec("&#13;"),
    kTabHex("&#x9;"), kTabDec("&#9;"), kLfHex("&#xA;"), kLfDec("&#10;"), kNothing("");
constexpr Replacement kReplacement("\xEF\xBF\xBD");  // U+FFFD

}  // namespace

void AppendEscaped(std::string& out, std::string_view s, const EscapeRules& rules) {
  using Invalid = EscapeRules::Invalid;
  const bool dec = rules.decimalReferences;
  // Runs of plain characters go over whole; every byte above '>' but 0xEF
  // (the lead byte of U+FFFE and U+FFFF) is plain. Markup is dense in a
  // result's text, so runs and replacements gather in `room` and reach
  // `out` a few KiB at a time rather than by two appends a replacement.
  constexpr size_t kRoom = 4096;
  char room[kRoom + sizeof Replacement::text];
  size_t used = 0;
  size_t run = 0;
  const bool* attention = (rules.attribute ? kAttribute : kText).byte;
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  const size_t size = s.size();
  for (size_t i = 0; i < size; ++i) {
    // Eight plain bytes at a time: most text has nothing to escape.
    while (i + 8 <= size && !(attention[bytes[i]] | attention[bytes[i + 1]] | attention[bytes[i + 2]] |
                              attention[bytes[i + 3]] | attention[bytes[i + 4]] | attention[bytes[i + 5]] |
                              attention[bytes[i + 6]] | attention[bytes[i + 7]]))
      i += 8;
    while (i < size && !attention[bytes[i]]) ++i;
    if (i == size) break;
    const auto c = bytes[i];
    const Replacement* rep = nullptr;
    size_t width = 1;
    switch (c) {
      case '&': rep = &kAmp; break;
      case '<': rep = &kLt; break;
      case '>': rep = &kGt; break;
      case '\r': rep = dec ? &kCrDec : &kCrHex; break;
      case '"':
        if (!rules.attribute) continue;
        rep = &kQuot;
        break;
      case '\t':
        if (!rules.attribute) continue;
        rep = dec ? &kTabDec : &kTabHex;
        break;
      case '\n':
        if (!rules.attribute) continue;
        rep = dec ? &kLfDec : &kLfHex;
        break;
      case 0xEF:
        if (!(i + 2 < size && bytes[i + 1] == 0xBF && (bytes[i + 2] == 0xBE || bytes[i + 2] == 0xBF))) continue;
        width = 3;
        [[fallthrough]];
      default:
        if (c >= 0x20 && c != 0xEF) continue;
        if (rules.invalid == Invalid::Keep) {
          i += width - 1;
          continue;
        }
        rep = rules.invalid == Invalid::Replace ? &kReplacement : &kNothing;
    }
    size_t plain = i - run;
    if (used + plain + sizeof rep->text > kRoom) {
      out.append(room, used);
      used = 0;
      if (plain + sizeof rep->text > kRoom) {
        out.append(s.data() + run, plain);
        plain = 0;
        run = i;
      }
    }
    std::memcpy(room + used, s.data() + run, plain);
    used += plain;
    std::memcpy(room + used, rep->text, sizeof rep->text);
    used += rep->size;
    i += width - 1;
    run = i + 1;
  }
  out.append(room, used);
  out.append(s.data() + run, size - run);
}

std::string Escaped(std::string_view utf8, const EscapeRules& rules) {
  std::string out;
  out.reserve(utf8.size() + utf8.size() / 8);
  AppendEscaped(out, utf8, rules);
  return out;
}

}  // namespace quor::xml
