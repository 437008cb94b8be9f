#include "platform/soap/answer_stream.h"

#include <expat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/text/text.h"

namespace quor::soap {

namespace {

constexpr size_t kMaxDepth = 32;
// Text is passed on in pieces of about this size at most.
constexpr size_t kPieceBytes = 64 * 1024;

std::string_view LocalName(std::string_view name) {
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The longest reference or cut-off tail an output's text is read past
// itself; a longer one goes to the parser, which knows the rest.
constexpr size_t kMaxToken = 32;

// Bytes of output text copied as they are: ASCII characters but markup,
// ']' (of "]]>"), the line ends and the controls XML refuses.
struct PlainBytes {
  bool byte[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) byte[c] = c != '<' && c != '&' && c != ']';
    byte[static_cast<unsigned char>('\t')] = true;
  }
};
constexpr PlainBytes kPlain;

// The first byte from `p` on that may not be plain (a tab may stop it too),
// `end` when there is none. Runs between references are short in a
// result's text, so this goes 16 bytes at a time where it can.
const unsigned char* PlainEnd(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x20);  // signed: the controls and every byte from 0x80
  const __m128i lt = _mm_set1_epi8('<'), amp = _mm_set1_epi8('&'), bracket = _mm_set1_epi8(']');
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(x, below), _mm_cmpeq_epi8(x, lt)),
                                       _mm_or_si128(_mm_cmpeq_epi8(x, amp), _mm_cmpeq_epi8(x, bracket)));
    if (const int mask = _mm_movemask_epi8(stops); mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && kPlain.byte[*p]) ++p;
  return p;
}

// The length of the character whose UTF-8 sequence starts at `p` (`n`
// bytes there), when it is one XML allows; 0 when it is not, or when it is
// cut short (`cut` then).
size_t CharLength(const unsigned char* p, size_t n, bool& cut) {
  const unsigned char lead = p[0];
  size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;        // no overlong form
    else if (lead == 0xED) high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    else if (lead == 0xF4) high = 0x8F;  // none above U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    if (k == n) {
      cut = true;
      return 0;
    }
    if (p[k] < (k == 1 ? low : 0x80) || p[k] > (k == 1 ? high : 0xBF)) return 0;
  }
  if (lead == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) return 0;  // U+FFFE, U+FFFF
  return length;
}

// Whether XML allows the character.
bool AllowedChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Writes `c` as UTF-8 at `out`; past it.
char* AppendUtf8(char* out, uint32_t c) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The character a reference names (`name` between '&' and ';'), when it is
// one of the five entities or a character number this reader decodes
// itself; -1 otherwise.
int64_t Referenced(std::string_view name) {
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "quot") return '"';
  if (name == "apos") return '\'';
  if (name.size() < 2 || name[0] != '#') return -1;
  const bool hex = name[1] == 'x';
  name.remove_prefix(hex ? 2 : 1);
  if (name.empty()) return -1;
  uint32_t value = 0;
  for (const char c : name) {
    uint32_t digit;
    if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
    else if (hex && c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
    else return -1;
    value = value * (hex ? 16 : 10) + digit;
    if (value > 0x10FFFF) return -1;
  }
  return AllowedChar(value) ? static_cast<int64_t>(value) : -1;
}

// Where the parser is, as it counts: lines from 1, columns (characters)
// from 0.
struct Position {
  uint64_t line = 1;
  uint64_t column = 0;
};

// `at` moved past `bytes`: a line end (CR, LF or CR LF) starts a line,
// any other character is a column.
void Advance(Position& at, std::string_view bytes) {
  for (size_t k = 0; k < bytes.size(); ++k) {
    const char c = bytes[k];
    if (c == '\r' || c == '\n') {
      ++at.line;
      at.column = 0;
      if (c == '\r' && k + 1 < bytes.size() && bytes[k + 1] == '\n') ++k;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++at.column;
    }
  }
}

}  // namespace

struct AnswerStream::Impl {
  explicit Impl(Events e) : events(std::move(e)), parser(XML_ParserCreate(nullptr)) {
    if (!parser) {
      failed = E_OUTOFMEMORY;
      error = "no XML parser could be made";
      return;
    }
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &Impl::OnStart, &Impl::OnEnd);
    XML_SetCharacterDataHandler(parser, &Impl::OnText);
    XML_SetStartDoctypeDeclHandler(parser, &Impl::OnDoctype);
    XML_SetXmlDeclHandler(parser, &Impl::OnDeclaration);
  }
  ~Impl() {
    if (parser) XML_ParserFree(parser);
  }

  Events events;
  XML_Parser parser;
  HRESULT failed = S_OK;
  std::string error;
  size_t depth = 0;       // elements open, the Envelope 1
  bool bodySeen = false;  // the Envelope's first child came
  bool inBody = false;
  bool responseSeen = false;  // the Body's first child came
  bool inResponse = false;
  bool fault = false;
  size_t outputs = 0;     // outputs started
  std::string pending;    // output text not yet passed on

  // An output's text is most of an answer, and the parser's cost is its
  // references, a call each. So this reader reads the text itself while it
  // is plain: from where the parser was given the output's start tag up to
  // the first thing it leaves to the parser (markup, a reference or
  // character it does not decode, "]]>"), from which the parser is given
  // the bytes again. To the parser the text was empty; its error positions
  // are moved by what it did not see.
  bool utf8 = true;   // the answer is UTF-8 (nothing says otherwise)
  uint64_t fed = 0;   // bytes given to the parser
  bool armed = false;  // the parser was given an output's start tag just now
  bool fast = false;   // reading an output's text past the parser
  Position entry;      // the parser's position where that text began
  Position at;         // the true position while reading it
  bool afterCr = false;  // the text read ended with a carriage return
  std::string carry;     // a reference or character the bytes so far cut short
  bool moved = false;    // the parser did not see some text
  Position seen, truly;  // the parser's position where it last went on, and the true one there

  // Stops the parser for good with `hr`.
  void Stop(HRESULT hr, std::string why) {
    if (FAILED(failed)) return;
    failed = hr;
    error = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }

  bool Flush() {
    if (pending.empty() || FAILED(failed)) return SUCCEEDED(failed);
    const bool go = !events.text || events.text(outputs - 1, pending);
    pending.clear();
    if (!go) Stop(E_ABORT, "the reader of the answer stopped it");
    return go;
  }

  // The output open now, if any.
  bool InOutput() const { return depth == 4 && inResponse && !fault; }

  // Whether an output's start tag may still come: the parser is then given
  // the bytes up to each '>' at a time, so that it stops right after one.
  bool MayArm() const { return utf8 && !fault && (!responseSeen || inResponse); }

  // The true position of one of the parser's.
  Position Corrected(Position p) const {
    if (!moved) return p;
    Position t;
    t.line = truly.line + (p.line - seen.line);
    t.column = p.line == seen.line ? truly.column + (p.column - seen.column) : p.column;
    return t;
  }

  // At an output's start tag: when it ends where the bytes given to the
  // parser end, the text that follows is read past it.
  void Arm() {
    if (!utf8) return;
    const XML_Index index = XML_GetCurrentByteIndex(parser);
    const int count = XML_GetCurrentByteCount(parser);
    if (index < 0 || count <= 0 || static_cast<uint64_t>(index) + static_cast<uint64_t>(count) != fed) return;
    int offset = 0, size = 0;
    const char* context = XML_GetInputContext(parser, &offset, &size);
    if (!context || offset < 0 || count > size - offset) return;
    entry = {XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser)};
    Advance(entry, std::string_view(context + offset, static_cast<size_t>(count)));
    armed = true;
  }

  void Start(std::string_view name) {
    if (FAILED(failed)) return;
    ++depth;
    if (depth > kMaxDepth) return Stop(E_INVALIDARG, "the answer nests its elements too deep");
    const std::string_view local = LocalName(name);
    if (depth == 1) {
      if (local != "Envelope") Stop(E_INVALIDARG, text::Format("the answer is not a SOAP envelope (<%s>)", name));
    } else if (depth == 2 && !bodySeen) {
      if (local != "Body") Stop(E_INVALIDARG, text::Format("the SOAP envelope starts with <%s>, not its Body", name));
      bodySeen = inBody = true;
    } else if (depth == 3 && inBody && !responseSeen) {
      responseSeen = inResponse = true;
      fault = local == "Fault";
      if (events.response && !events.response(local)) Stop(E_ABORT, "the reader of the answer stopped it");
    } else if (depth == 4 && inResponse && !fault) {
      ++outputs;
      Arm();
    } else if (depth == 5 && inResponse && !fault) {
      Stop(E_INVALIDARG, text::Format("output %d of the answer holds an element <%s>", outputs - 1, name));
    }
  }

  void End() {
    armed = false;
    if (FAILED(failed)) return;
    if (InOutput() && Flush() && events.end && !events.end(outputs - 1))
      Stop(E_ABORT, "the reader of the answer stopped it");
    if (depth == 3) inResponse = false;
    if (depth == 2) inBody = false;
    --depth;
  }

  void Text(std::string_view piece) {
    if (FAILED(failed) || !InOutput()) return;
    pending.append(piece);
    if (pending.size() >= kPieceBytes) Flush();
  }

  // Reads output text from `in` into `pending`, as the parser would have,
  // up to the first thing the parser must read (`stop`: the rest from
  // there is the parser's) or to a reference, character or "]]>" that
  // `in`'s end may cut short (less than all of `in` read, no `stop`).
  size_t ReadText(std::string_view in, bool& stop) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(in.data());
    const auto* const end = begin + in.size();
    const auto* p = begin;
    if (afterCr && p < end) {
      afterCr = false;
      if (*p == '\n') ++p;  // CR LF is one line end, read already
    }
    // The text decoded is never longer than its bytes.
    const size_t kept = pending.size();
    pending.resize(kept + in.size());
    char* const out0 = pending.data() + kept;
    char* out = out0;
    const unsigned char* run = p;  // plain bytes not yet copied
    uint64_t columns = 0;          // of the line, since `at` (less the continuation bytes in runs)
    auto copyRun = [&] {
      const auto n = static_cast<size_t>(p - run);
      std::memcpy(out, run, n);
      out += n;
      columns += n;
      run = p;
    };
    for (;;) {
      p = PlainEnd(p, end);
      while (p < end && *p == '\t') p = PlainEnd(p + 1, end);
      if (p == end) break;
      const unsigned char c = *p;
      if (c >= 0x80) {
        bool cut = false;
        const size_t length = CharLength(p, static_cast<size_t>(end - p), cut);
        if (length == 0) {
          stop = !cut;
          break;
        }
        // Copied with the run; a character is one column.
        p += length;
        columns -= length - 1;
        continue;
      }
      copyRun();
      const size_t left = static_cast<size_t>(end - p);
      if (c == '&') {
        // The entities a writer uses most, then the rest.
        if (left >= 4 && p[3] == ';' && p[2] == 't' && (p[1] == 'l' || p[1] == 'g')) {
          *out++ = p[1] == 'l' ? '<' : '>';
          p += 4;
          columns += 4;
        } else if (left >= 5 && p[4] == ';' && p[3] == 'p' && p[2] == 'm' && p[1] == 'a') {
          *out++ = '&';
          p += 5;
          columns += 5;
        } else {
          const size_t most = std::min(left, kMaxToken);
          const auto* semicolon = static_cast<const unsigned char*>(std::memchr(p + 1, ';', most - 1));
          if (!semicolon) {
            stop = most == kMaxToken;
            break;
          }
          const int64_t referenced = Referenced(
              std::string_view(reinterpret_cast<const char*>(p + 1), static_cast<size_t>(semicolon - p - 1)));
          if (referenced < 0) {
            stop = true;
            break;
          }
          out = AppendUtf8(out, static_cast<uint32_t>(referenced));
          columns += static_cast<uint64_t>(semicolon + 1 - p);
          p = semicolon + 1;
        }
      } else if (c == '\n' || c == '\r') {
        *out++ = '\n';
        ++at.line;
        at.column = 0;
        columns = 0;
        ++p;
        if (c == '\r') {
          if (p == end) afterCr = true;
          else if (*p == '\n') ++p;
        }
      } else if (c == ']') {
        if (left < 3) break;
        if (p[1] == ']' && p[2] == '>') {
          stop = true;
          break;
        }
        *out++ = ']';
        ++columns;
        ++p;
      } else {
        // Markup, or a control character XML refuses.
        stop = true;
        break;
      }
      run = p;
    }
    copyRun();
    at.column += columns;
    pending.resize(kept + static_cast<size_t>(out - out0));
    return static_cast<size_t>(p - begin);
  }

  // The parser goes on from here, where it was at the text's start.
  void Leave() {
    fast = false;
    afterCr = false;
    moved = true;
    seen = entry;
    truly = at;
  }

  // Reads output text past the parser; how much of `bytes` it took (with
  // what it keeps in `carry`). Where it stops, the parser goes on.
  size_t ReadTextPieces(std::string_view bytes) {
    size_t used = 0;
    while (used < bytes.size()) {
      // A piece at most kPieceBytes long, about; room to decide a reference.
      const size_t room = pending.size() < kPieceBytes ? kPieceBytes - pending.size() : 0;
      const size_t n = std::min(bytes.size() - used, std::max(room, 2 * kMaxToken));
      bool stop = false;
      const size_t read = ReadText(bytes.substr(used, n), stop);
      used += read;
      if (pending.size() >= kPieceBytes && !Flush()) return bytes.size();
      if (stop) {
        Leave();
        return used;
      }
      if (read < n && used + (n - read) == bytes.size()) {
        carry.assign(bytes.substr(used));
        return bytes.size();
      }
    }
    return used;
  }

  void Take(std::string_view bytes) {
    while (!bytes.empty() && SUCCEEDED(failed)) {
      if (fast && !carry.empty()) {
        // What the last bytes cut short, with enough of these to decide it.
        const size_t take = std::min(bytes.size(), 2 * kMaxToken);
        std::string joined = std::exchange(carry, std::string());
        joined.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        Take(joined);
      } else if (fast) {
        bytes.remove_prefix(ReadTextPieces(bytes));
      } else {
        size_t n = bytes.size();
        if (MayArm())
          if (const size_t gt = bytes.find('>'); gt != std::string_view::npos) n = gt + 1;
        Parse(bytes.data(), n, false);
        bytes.remove_prefix(n);
        if (std::exchange(armed, false) && SUCCEEDED(failed)) {
          fast = true;
          at = Corrected(entry);
        }
      }
    }
  }

  HRESULT Parse(const char* data, size_t size, bool final) {
    if (FAILED(failed)) return failed;
    // Expat takes an int's worth at a time.
    constexpr size_t kMost = std::numeric_limits<int>::max() / 2;
    do {
      const size_t n = std::min(size, kMost);
      const bool last = final && n == size;
      fed += n;
      if (XML_Parse(parser, data, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
        if (SUCCEEDED(failed)) {
          const XML_Error code = XML_GetErrorCode(parser);
          const Position where = Corrected({XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser)});
          failed = E_INVALIDARG;
          error = final && (code == XML_ERROR_NO_ELEMENTS || code == XML_ERROR_UNCLOSED_TOKEN ||
                            code == XML_ERROR_PARTIAL_CHAR)
                      ? std::string("the answer ends before its envelope does")
                      : text::Format("the answer is not well-formed XML (line %d, column %d: %s)", where.line,
                                     where.column, XML_ErrorString(code));
        }
        return failed;
      }
      data += n;
      size -= n;
    } while (size > 0);
    return failed;
  }

  // Expat reads an answer that starts as UTF-16 so, and one that declares
  // another encoding in it: this reader reads UTF-8 only.
  void Sniff(std::string_view bytes) {
    for (size_t k = 0; fed + k < 2 && k < bytes.size(); ++k) {
      const auto b = static_cast<unsigned char>(bytes[k]);
      if (b == 0 || (fed + k == 0 && (b == 0xFE || b == 0xFF))) utf8 = false;
    }
  }

  static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<Impl*>(self)->Start(name);
  }
  static void XMLCALL OnEnd(void* self, const XML_Char*) { static_cast<Impl*>(self)->End(); }
  static void XMLCALL OnText(void* self, const XML_Char* s, int len) {
    static_cast<Impl*>(self)->Text(std::string_view(s, static_cast<size_t>(len)));
  }
  static void XMLCALL OnDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Impl*>(self)->Stop(E_INVALIDARG, "the answer holds a document type declaration");
  }
  static void XMLCALL OnDeclaration(void* self, const XML_Char*, const XML_Char* encoding, int) {
    if (encoding && !text::EqualsNoCase(encoding, "UTF-8")) static_cast<Impl*>(self)->utf8 = false;
  }
};

AnswerStream::AnswerStream(Events events) : impl_(std::make_unique<Impl>(std::move(events))) {}

AnswerStream::~AnswerStream() = default;

HRESULT AnswerStream::Feed(std::string_view bytes) {
  if (bytes.empty() || FAILED(impl_->failed)) return impl_->failed;
  impl_->Sniff(bytes);
  impl_->Take(bytes);
  impl_->Flush();
  return impl_->failed;
}

HRESULT AnswerStream::Finish() {
  if (impl_->fast) {
    // The parser reads what the end cut short, and says so.
    impl_->Leave();
    const std::string rest = std::exchange(impl_->carry, std::string());
    impl_->Parse(rest.data(), rest.size(), false);
  }
  const HRESULT hr = impl_->Parse(nullptr, 0, true);
  impl_->Flush();
  if (SUCCEEDED(hr) && !impl_->responseSeen && impl_->depth == 0) {
    impl_->failed = E_INVALIDARG;
    impl_->error = "the SOAP envelope holds no answer";
  }
  return impl_->failed;
}

const std::string& AnswerStream::Error() const { return impl_->error; }

bool AnswerStream::IsFault() const { return impl_->fault; }

}  // namespace quor::soap
