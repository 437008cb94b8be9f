#include "platform/soap/envelope.h"

#include <expat.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/text/text.h"

namespace quor::soap {

namespace {

// Whitespace between elements is reported as text so that values keep
// theirs; a DTD is parsed only to be refused.
constexpr unsigned kParseOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                                   pugi::parse_wconv_attribute | pugi::parse_ws_pcdata | pugi::parse_doctype;

std::string_view LocalName(const char* qualified) {
  std::string_view name(qualified);
  if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

bool IsBlank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The name between '&' and ';': a predefined entity or a character reference
// to a character XML allows.
bool IsKnownReference(std::string_view ref) {
  if (ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot" || ref == "apos") return true;
  if (ref.size() < 2 || ref[0] != '#') return false;
  const bool hex = ref[1] == 'x';
  const std::string_view digits = ref.substr(hex ? 2 : 1);
  if (digits.empty()) return false;
  uint32_t value = 0;
  for (char d : digits) {
    uint32_t v;
    if (d >= '0' && d <= '9')
      v = d - '0';
    else if (hex && d >= 'a' && d <= 'f')
      v = d - 'a' + 10;
    else if (hex && d >= 'A' && d <= 'F')
      v = d - 'A' + 10;
    else
      return false;
    value = value * (hex ? 16 : 10) + v;
    if (value > 0x10FFFF) return false;
  }
  return IsXmlChar(value);
}

bool StartsWithAt(std::string_view s, size_t at, std::string_view what) { return s.substr(at, what.size()) == what; }

// A message that cannot be read, and why.
Status Malformed(std::string reason) { return Status(E_INVALIDARG, std::move(reason)); }
// A request past a bound of ParseLimits.
Status PastLimit(std::string reason) { return Status(kPastLimit, std::move(reason)); }

// What pugixml lets pass but XML does not: control characters, and
// references to unknown entities or to characters XML cannot hold. CDATA,
// comments and processing instructions are skipped, where '&' is plain text.
// With `maxAttributes`, a start tag holding more attributes is refused before
// a parser gathers them all; with `maxMarkup`, a tag, comment or processing
// instruction longer than that before a parser holds it whole (character
// data and CDATA it reads in pieces).
Status CheckText(std::string_view s, size_t maxAttributes = 0, size_t maxMarkup = 0) {
  const bool tags = maxAttributes || maxMarkup;
  bool inTag = false;  // within a tag
  bool endTag = false;  // an end tag: no attributes, no quotes
  char quote = 0;      // the quote of the attribute value within it
  size_t attributes = 0;
  size_t tagAt = 0;    // where the tag began
  const auto longTag = [maxMarkup] {
    return PastLimit(text::Format("A tag is longer than %u bytes.", static_cast<uint64_t>(maxMarkup)));
  };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c > '>') {  // most of any text
      ++i;
      continue;
    }
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
      return Malformed(text::Format("The character U+%04X at byte %u is not allowed in XML.",
                                    static_cast<unsigned>(c), static_cast<uint64_t>(i)));
    if (inTag && c != '&') {
      if (quote) {
        if (c == static_cast<unsigned char>(quote)) quote = 0;
      } else if ((c == '"' || c == '\'') && !endTag) {
        quote = static_cast<char>(c);
      } else if (c == '=' && !endTag && maxAttributes) {
        if (++attributes > maxAttributes)
          return PastLimit(text::Format("An element holds more than %u attributes.",
                                        static_cast<uint64_t>(maxAttributes)));
      } else if (c == '>' || c == '<') {
        inTag = false;
        if (maxMarkup && i - tagAt >= maxMarkup) return longTag();
      }
      if (inTag) {
        ++i;
        continue;
      }
    }
    if (c == '<') {
      if (StartsWithAt(s, i, "<!DOCTYPE"))
        return Malformed("A document type declaration is not allowed in a SOAP message.");
      std::string_view close;
      if (StartsWithAt(s, i, "<![CDATA["))
        close = "]]>";
      else if (StartsWithAt(s, i, "<!--"))
        close = "-->";
      else if (StartsWithAt(s, i, "<?"))
        close = "?>";
      if (!close.empty()) {
        const size_t end = s.find(close, i + 2);
        const size_t length = end == std::string_view::npos ? s.size() - i : end + close.size() - i;
        if (maxMarkup && close != "]]>" && length > maxMarkup)
          return PastLimit(text::Format("A comment or processing instruction is longer than %u bytes.",
                                        static_cast<uint64_t>(maxMarkup)));
        if (end == std::string_view::npos) return Status();  // the parser reports the open markup
        for (size_t k = i; k < end; ++k) {
          const auto b = static_cast<unsigned char>(s[k]);
          if (b < 0x20 && b != '\t' && b != '\n' && b != '\r')
            return Malformed(text::Format("The character U+%04X at byte %u is not allowed in XML.",
                                          static_cast<unsigned>(b), static_cast<uint64_t>(k)));
        }
        i = end + close.size();
        continue;
      }
      if (tags && i + 1 < s.size() && s[i + 1] != '!') {
        inTag = true;
        endTag = s[i + 1] == '/';
        quote = 0;
        attributes = 0;
        tagAt = i;
      }
    }
    if (c == '&') {
      const size_t semi = s.find(';', i);
      if (semi == std::string_view::npos || semi - i > 12 || !IsKnownReference(s.substr(i + 1, semi - i - 1)))
        return Malformed(text::Format("Unknown or malformed reference at byte %u.", static_cast<uint64_t>(i)));
      i = semi + 1;
      continue;
    }
    ++i;
  }
  if (inTag && maxMarkup && s.size() - tagAt > maxMarkup) return longTag();
  return Status();
}

// The encoding a body's declaration names other than UTF-8; empty when none.
std::string_view DeclaredEncoding(std::string_view body) {
  if (!body.starts_with("<?xml")) return {};
  const size_t end = body.find("?>");
  const std::string_view decl = body.substr(0, end == std::string_view::npos ? 0 : end);
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  at = decl.find_first_of("\"'", at);
  const size_t close = at == std::string_view::npos ? at : decl.find(decl[at], at + 1);
  if (close == std::string_view::npos) return {};
  const std::string_view name = decl.substr(at + 1, close - at - 1);
  return text::EqualsNoCase(name, "UTF-8") || text::EqualsNoCase(name, "UTF8") ? std::string_view() : name;
}

bool IsUtf16(std::string_view body) { return body.starts_with("\xFF\xFE") || body.starts_with("\xFE\xFF"); }

// Reads UTF-16 text after its byte order mark a character at a time into
// `put`; the reason, in iconv's words, at the first unit that cannot be read.
template <typename Put>
Status EachCharacter(std::string_view body, Put&& put) {
  const bool big = body.starts_with("\xFE\xFF");
  const auto unit = [&](size_t at) {
    const auto first = static_cast<unsigned char>(body[at]), second = static_cast<unsigned char>(body[at + 1]);
    return big ? uint32_t{first} << 8 | second : uint32_t{second} << 8 | first;
  };
  const auto refused = [](const char* what, size_t at) {
    return Status(E_INVALIDARG, text::Format("%s multibyte sequence at byte %u", what, static_cast<uint64_t>(at)));
  };
  size_t at = 2;
  while (at + 2 <= body.size()) {
    uint32_t c = unit(at);
    if (c >= 0xDC00 && c <= 0xDFFF) return refused("invalid", at);
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (at + 4 > body.size()) return refused("incomplete", at);
      const uint32_t low = unit(at + 2);
      if (low < 0xDC00 || low > 0xDFFF) return refused("invalid", at);
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      at += 2;
    }
    at += 2;
    put(c);
  }
  if (at < body.size()) return refused("incomplete", at);
  return Status();
}

size_t Utf8Bytes(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The UTF-8 form of a body in UTF-16, measured first, so that it is made
// once at its size.
Status Utf8OfUtf16(std::string_view body, std::string& out) {
  size_t size = 0;
  QUOR_RETURN_IF_ERROR(EachCharacter(body, [&size](uint32_t c) { size += Utf8Bytes(c); }));
  out.resize(size);
  char* to = out.data();
  return EachCharacter(body, [&to](uint32_t c) {
    const auto byte = [&to](uint32_t b) { *to++ = static_cast<char>(b); };
    switch (Utf8Bytes(c)) {
      case 1: byte(c); break;
      case 2: byte(0xC0 | c >> 6), byte(0x80 | (c & 0x3F)); break;
      case 3: byte(0xE0 | c >> 12), byte(0x80 | (c >> 6 & 0x3F)), byte(0x80 | (c & 0x3F)); break;
      default:
        byte(0xF0 | c >> 18), byte(0x80 | (c >> 12 & 0x3F)), byte(0x80 | (c >> 6 & 0x3F)), byte(0x80 | (c & 0x3F));
    }
  });
}

// The body as UTF-8: a UTF-16 byte order mark or a declared encoding other
// than UTF-8 is converted; a UTF-8 mark is dropped.
Status ToUtf8Text(std::string_view body, std::string& converted, std::string_view& out) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (IsUtf16(body)) {
    if (Status read = Utf8OfUtf16(body, converted); !read.ok())
      return Malformed("The UTF-16 text cannot be read: " + read.message());
    out = converted;
    return Status();
  }
  out = body;
  if (const std::string_view name = DeclaredEncoding(body); !name.empty()) {
    // No encoding has a longer name: it is not asked for, nor named whole.
    Result<std::string> utf8 = name.size() <= kEchoBytes
                                   ? text::ToUtf8(body, name)
                                   : Status(E_INVALIDARG, text::Format("unsupported encoding conversion from %s to UTF-8",
                                                                       Echo(name)));
    if (!utf8.ok())
      return Malformed(text::Format("The text cannot be read as \"%s\": %s", Echo(name), utf8.status().message()));
    converted = std::move(*utf8);
    out = converted;
  }
  if (!text::IsValidUtf8(out)) return Malformed("The text is not valid UTF-8.");
  return Status();
}

// Parses `body` and finds the Body's first element. `writable`, when given,
// is the body's own storage, followed by a NUL (a std::string's): the
// document is then parsed where it lies (and the text changed), not in a
// copy. A body converted to UTF-8 is parsed in `converted`, which the
// document needs as long as it lives.
Status OpenEnvelope(std::string_view body, char* writable, size_t maxDepth, std::string& converted,
                    pugi::xml_document& doc, pugi::xml_node& first) {
  std::string_view utf8;
  QUOR_RETURN_IF_ERROR(ToUtf8Text(body, converted, utf8));
  if (IsBlank(utf8)) return Malformed("The request has no XML document.");
  QUOR_RETURN_IF_ERROR(CheckText(utf8));
  char* place = nullptr;
  if (!converted.empty() && utf8.data() == converted.data())
    place = converted.data();
  else if (writable)
    place = writable + (utf8.data() - body.data());
  // In place, the text's NUL is parsed with it, as pugixml ends a copy: a
  // fault then names the same byte either way.
  const pugi::xml_parse_result result =
      place ? doc.load_buffer_inplace(place, utf8.size() + 1, kParseOptions, pugi::encoding_utf8)
            : doc.load_buffer(utf8.data(), utf8.size(), kParseOptions, pugi::encoding_utf8);
  if (!result)
    return Malformed(text::Format("The text is not well-formed XML (%s at byte %d).", result.description(),
                                  static_cast<int64_t>(result.offset)));

  // One pass over the whole tree: no DTD, bounded nesting. `level` counts
  // the elements above `n`.
  size_t level = 0;
  for (pugi::xml_node n = doc.first_child(); n;) {
    if (n.type() == pugi::node_doctype)
      return Malformed("A document type declaration is not allowed in a SOAP message.");
    if (n.type() == pugi::node_element) {
      if (level + 1 > maxDepth)
        return Malformed(
            text::Format("The elements are nested deeper than %u levels.", static_cast<uint64_t>(maxDepth)));
      if (n.first_child()) {
        ++level;
        n = n.first_child();
        continue;
      }
    }
    while (!n.next_sibling() && n.parent() != doc) {
      n = n.parent();
      --level;
    }
    n = n.next_sibling();
  }

  pugi::xml_node envelope;
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) {
      if (envelope) return Malformed("The text holds more than one document element.");
      envelope = n;
    } else if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      if (!IsBlank(n.value())) return Malformed("Text outside the document element.");
    }
  }
  if (!envelope || LocalName(envelope.name()) != "Envelope")
    return Malformed("The document element is not a SOAP Envelope.");
  pugi::xml_node soapBody;
  for (pugi::xml_node n = envelope.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) {
      const std::string_view name = LocalName(n.name());
      if (name == "Header" && !soapBody) continue;
      if (name == "Body" && !soapBody) {
        soapBody = n;
        continue;
      }
      return Malformed(text::Format("Unexpected element \"%s\" in the Envelope.", Echo(n.name())));
    }
    if ((n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) && !IsBlank(n.value()))
      return Malformed("Text directly in the Envelope.");
  }
  if (!soapBody) return Malformed("The Envelope has no Body.");
  for (pugi::xml_node n = soapBody.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) {
      if (first)
        return Malformed(
            text::Format("The Body holds a second element \"%s\"; one call per request.", Echo(n.name())));
      first = n;
    } else if ((n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) && !IsBlank(n.value())) {
      return Malformed("Text directly in the Body.");
    }
  }
  if (!first) return Malformed("The Body is empty.");
  return Status();
}

bool IsNil(const pugi::xml_node& element) {
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view name = LocalName(a.name());
    if (name != "nil" && name != "null") continue;
    const std::string_view value = text::TrimAscii(a.value());
    if (value == "true" || value == "1") return true;
  }
  return false;
}

// The text of a value element; a failure when it holds elements.
Result<NamedValue> ReadValue(const pugi::xml_node& element) {
  NamedValue out;
  out.name = std::string(LocalName(element.name()));
  if (IsNil(element)) return out;
  std::string value;
  for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      value += c.value();
    } else if (c.type() == pugi::node_element)
      return Malformed(text::Format("The element \"%s\" holds the element \"%s\"; values are text (escape markup).",
                                    Echo(element.name()), Echo(c.name())));
  }
  // The value stays UTF-8 until a component reads it as UTF-16.
  out.value = com::Bstr::TakeUtf8(std::move(value));
  return out;
}

// How many bytes AppendEscaped adds to `s`: a large answer is then sized
// once, not grown (and copied) by doubling.
size_t EscapedGrowth(std::string_view s) {
  size_t extra = 0;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c > '>') continue;
    switch (c) {
      case '&': extra += 4; break;
      case '<':
      case '>': extra += 3; break;
      case '\r': extra += 4; break;
      case '\t':
      case '\n': break;
      default:
        if (c < 0x20) extra += 2;  // U+FFFD
    }
  }
  return extra;
}

void AppendElement(std::string& out, std::string_view name, std::string_view utf8Text) {
  out += '<';
  out += name;
  if (utf8Text.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  xml::AppendEscaped(out, utf8Text, kTextRules);
  out += "</";
  out += name;
  out += '>';
}

void AppendValue(std::string& out, const NamedValue& v) {
  if (v.value.IsNull()) {
    out += '<';
    out += v.name;
    out += " xsi:nil=\"true\"/>";
  } else {
    AppendElement(out, v.name, v.value.Utf8());
  }
}

constexpr std::string_view kAnswerHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><SOAP-ENV:Body>";
constexpr std::string_view kAnswerTail = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// An answer in the request's namespace names it with this prefix; nothing
// else in the envelope uses it.
constexpr std::string_view kAnswerPrefix = "tns";
constexpr xml::EscapeRules kNamespaceRules{
    .attribute = true, .decimalReferences = true, .invalid = xml::EscapeRules::Invalid::Replace};

// "<name>", or "<tns:name xmlns:tns=\"ns\">" when `ns` is not empty.
void AppendOpenTag(std::string& out, std::string_view name, std::string_view ns) {
  out += '<';
  if (!ns.empty()) (out += kAnswerPrefix) += ':';
  out += name;
  if (!ns.empty()) {
    ((out += " xmlns:") += kAnswerPrefix) += "=\"";
    xml::AppendEscaped(out, ns, kNamespaceRules);
    out += '"';
  }
  out += '>';
}

void AppendCloseTag(std::string& out, std::string_view name, std::string_view ns) {
  out += "</";
  if (!ns.empty()) (out += kAnswerPrefix) += ':';
  out += name;
  out += '>';
}

std::string ChildText(const pugi::xml_node& parent, std::string_view localName) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && LocalName(c.name()) == localName) return c.text().get();
  return {};
}

// A value being read: a parameter's element, below the method's.
struct ValueRead {
  std::string qualified;
  bool nil = false;
  bool keep = false;
  bool sized = false;  // `text` has room for all of it
  size_t from = 0;     // where its content begins in the text read
  std::string text;
};

// At most the text of a value from byte `at` of `utf8` on: its bytes up to
// the next tag, less comments, processing instructions and the CDATA
// markers (a reference or a line end stands for no more than itself).
size_t ValueBound(std::string_view utf8, size_t at) {
  size_t bound = 0;
  while (at < utf8.size()) {
    const size_t tag = utf8.find('<', at);
    if (tag == std::string_view::npos) return bound + utf8.size() - at;
    bound += tag - at;
    std::string_view close;
    size_t from = tag;
    if (StartsWithAt(utf8, tag, "<![CDATA[")) {
      close = "]]>";
      from = tag + 9;
    } else if (StartsWithAt(utf8, tag, "<!--")) {
      close = "-->";
      from = tag + 4;
    } else if (StartsWithAt(utf8, tag, "<?")) {
      close = "?>";
      from = tag + 2;
    } else {
      return bound;
    }
    const size_t end = utf8.find(close, from);
    if (end == std::string_view::npos) return bound + utf8.size() - tag;
    if (close == "]]>") bound += end - from;
    at = end + close.size();
  }
  return bound;
}

// Reads a request as expat streams it (no tree is built): keeps the method,
// its namespace and the values of the parameters it takes, and checks the
// rest as it passes. A bound passed stops the parse at once; a message that
// is merely wrong is noted at its first fault and read on, so that a fault
// of the text itself or a bound further on still comes first.
class RequestReader {
 public:
  // The text is handed to expat this much at a time: expat holds no more
  // than that besides one unfinished markup.
  static constexpr size_t kFeed = 64 * 1024;
  // Elements still read past a fault before the parse gives up on the text.
  static constexpr size_t kAfterFault = 1024;

  explicit RequestReader(const ParseLimits& limits) : limits_(limits) {}

  Result<Request> Read(std::string_view utf8) {
    text_ = utf8;
    // The text is UTF-8 by now, whatever its declaration says.
    const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                            &XML_ParserFree);
    if (!parser) return Status(E_OUTOFMEMORY, "No XML parser could be made.");
    parser_ = parser.get();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &RequestReader::OnStart, &RequestReader::OnEnd);
    XML_SetCharacterDataHandler(parser_, &RequestReader::OnText);
    XML_SetStartDoctypeDeclHandler(parser_, &RequestReader::OnDoctype);
    for (size_t at = 0;;) {
      const size_t n = std::min(kFeed, utf8.size() - at);
      const bool last = at + n == utf8.size();
      if (XML_Parse(parser_, utf8.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
        if (!stop_.ok()) return stop_;
        return NotWellFormed(utf8);
      }
      if (!stop_.ok()) return stop_;
      at += n;
      if (last) break;
    }
    if (!fault_.ok()) return fault_;
    if (!bodySeen_) return Malformed("The Envelope has no Body.");
    if (!callSeen_) return Malformed("The Body is empty.");
    return std::move(out_);
  }

 private:
  static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char** atts) {
    static_cast<RequestReader*>(self)->Start(name, atts);
  }
  static void XMLCALL OnEnd(void* self, const XML_Char*) { static_cast<RequestReader*>(self)->End(); }
  static void XMLCALL OnText(void* self, const XML_Char* s, int len) {
    static_cast<RequestReader*>(self)->Text(std::string_view(s, static_cast<size_t>(len)));
  }
  static void XMLCALL OnDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<RequestReader*>(self)->Stop(Malformed("A document type declaration is not allowed in a SOAP message."));
  }

  void Stop(Status why) {
    if (stop_.ok()) stop_ = std::move(why);
    XML_StopParser(parser_, XML_FALSE);
  }
  void Fault(Status why) {
    if (fault_.ok()) fault_ = std::move(why);
  }

  Status NotWellFormed(std::string_view utf8) const {
    const XML_Error code = XML_GetErrorCode(parser_);
    const int64_t at = XML_GetCurrentByteIndex(parser_);
    if (code == XML_ERROR_JUNK_AFTER_DOC_ELEMENT && at >= 0 && static_cast<size_t>(at) + 1 < utf8.size()) {
      const char next = utf8[static_cast<size_t>(at) + 1];
      if (utf8[static_cast<size_t>(at)] == '<' && next != '!' && next != '?' && next != '/')
        return Malformed("The text holds more than one document element.");
      if (utf8[static_cast<size_t>(at)] != '<') return Malformed("Text outside the document element.");
    }
    return Malformed(
        text::Format("The text is not well-formed XML (%s at byte %d).", XML_ErrorString(code), at));
  }

  void Start(const XML_Char* qualified, const XML_Char** atts) {
    ++depth_;
    if (depth_ > limits_.maxDepth)
      return Stop(PastLimit(
          text::Format("The elements are nested deeper than %u levels.", static_cast<uint64_t>(limits_.maxDepth))));
    if (!fault_.ok() && ++afterFault_ > kAfterFault) return Stop(fault_);
    size_t declared = 0;
    for (const XML_Char** a = atts; *a; a += 2) {
      const std::string_view name(a[0]);
      if (name != "xmlns" && !name.starts_with("xmlns:")) continue;
      ++declared;
      if (depth_ <= 3) scopes_.emplace_back(depth_, std::string(name), std::string(a[1]));
    }
    namespaces_ += declared;
    if (namespaces_ > limits_.maxNamespaces)
      return Stop(PastLimit(text::Format("The text declares more than %u namespaces.",
                                         static_cast<uint64_t>(limits_.maxNamespaces))));
    const std::string_view name = LocalName(qualified);
    switch (depth_) {
      case 1:
        if (name != "Envelope") Fault(Malformed("The document element is not a SOAP Envelope."));
        return;
      case 2:
        inHeader_ = name == "Header" && !bodySeen_;
        inBody_ = name == "Body" && !bodySeen_;
        if (inBody_) bodySeen_ = true;
        if (!inHeader_ && !inBody_)
          Fault(Malformed(text::Format("Unexpected element \"%s\" in the Envelope.", Echo(qualified))));
        return;
      default: break;
    }
    if (inHeader_) {
      if (++headerElements_ > limits_.maxHeaderElements)
        Stop(PastLimit(text::Format("The Header holds more than %u elements.",
                                    static_cast<uint64_t>(limits_.maxHeaderElements))));
      return;
    }
    if (!inBody_) return;
    if (depth_ == 3) return StartCall(qualified, name);
    if (depth_ == 4) return StartValue(qualified, name, atts);
    // Within a value: a nil one's content is not read.
    if (depth_ == 5 && value_ && !value_->nil)
      Fault(Malformed(text::Format("The element \"%s\" holds the element \"%s\"; values are text (escape markup).",
                                   Echo(value_->qualified), Echo(qualified))));
  }

  void StartCall(const XML_Char* qualified, std::string_view name) {
    if (callSeen_) {
      return Fault(Malformed(
          text::Format("The Body holds a second element \"%s\"; one call per request.", Echo(qualified))));
    }
    callSeen_ = true;
    call_ = qualified;
    out_.method = std::string(name);
    out_.ns = NamespaceOf(qualified);
    if (limits_.paramsOf) known_ = limits_.paramsOf(out_.method);
    maxParams_ = known_ ? known_->size() + ParseLimits::kSpareParams : limits_.maxParams;
    given_.assign(known_ ? known_->size() : 0, false);
  }

  void StartValue(const XML_Char* qualified, std::string_view name, const XML_Char** atts) {
    if (++params_ > maxParams_)
      return Stop(PastLimit(text::Format("The method element holds more than %u elements.",
                                         static_cast<uint64_t>(maxParams_))));
    ValueRead& v = value_.emplace();
    v.qualified = qualified;
    if (const int64_t at = XML_GetCurrentByteIndex(parser_); at >= 0)
      v.from = static_cast<size_t>(at) + static_cast<size_t>(XML_GetCurrentByteCount(parser_));
    for (const XML_Char** a = atts; *a; a += 2) {
      const std::string_view attribute = LocalName(a[0]);
      if (attribute != "nil" && attribute != "null") continue;
      const std::string_view flag = text::TrimAscii(a[1]);
      if (flag == "true" || flag == "1") v.nil = true;
    }
    // Kept: each parameter the method takes once, then the first element
    // the call fails on (unknown or given twice); nothing after it.
    if (!fault_.ok() || refused_) return;
    v.keep = true;
    if (!known_) return;
    size_t at = 0;
    while (at < known_->size() && !text::EqualsNoCase((*known_)[at], name)) ++at;
    if (at == known_->size() || given_[at]) {
      refused_ = true;
      return;
    }
    given_[at] = true;
  }

  void End() {
    if (depth_ == 4 && inBody_ && value_) {
      if (value_->keep && fault_.ok()) {
        NamedValue v;
        v.name = std::string(LocalName(value_->qualified.c_str()));
        // The value stays UTF-8 until a component reads it as UTF-16.
        if (!value_->nil) v.value = com::Bstr::TakeUtf8(std::move(value_->text));
        out_.params.push_back(std::move(v));
      }
      value_.reset();
    }
    while (!scopes_.empty() && std::get<0>(scopes_.back()) == depth_) scopes_.pop_back();
    if (depth_ == 2) inHeader_ = inBody_ = false;
    --depth_;
  }

  void Text(std::string_view s) {
    switch (depth_) {
      case 1:
        if (!IsBlank(s)) Fault(Malformed("Text directly in the Envelope."));
        return;
      case 2:
        if (inBody_ && !IsBlank(s)) Fault(Malformed("Text directly in the Body."));
        return;
      case 3:
        if (inBody_ && !IsBlank(s))
          Fault(Malformed(text::Format("Text directly in the method element \"%s\".", Echo(call_))));
        return;
      case 4:
        if (inBody_ && value_ && value_->keep && !value_->nil && fault_.ok()) {
          // Made once at its length rather than grown (and copied) by doubling.
          if (!value_->sized) {
            value_->text.reserve(std::max(s.size(), ValueBound(text_, value_->from)));
            value_->sized = true;
          }
          value_->text += s;
        }
        return;
      default: return;
    }
  }

  // The namespace an element's name is in, from the declarations in scope;
  // empty for none, and for a prefix nothing declares (tolerated, as before).
  std::string NamespaceOf(std::string_view qualified) const {
    const size_t colon = qualified.find(':');
    const std::string attribute =
        colon == std::string_view::npos ? std::string("xmlns") : "xmlns:" + std::string(qualified.substr(0, colon));
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
      if (std::get<1>(*it) == attribute) return std::get<2>(*it);
    return {};
  }

  const ParseLimits& limits_;
  std::string_view text_;  // all of it, as it is parsed
  XML_Parser parser_ = nullptr;
  Status stop_;   // a bound passed, or a fault that ends the parse
  Status fault_;  // the first fault of the message
  size_t afterFault_ = 0;
  size_t depth_ = 0;
  size_t namespaces_ = 0;
  size_t headerElements_ = 0;
  bool inHeader_ = false, inBody_ = false, bodySeen_ = false, callSeen_ = false;
  // Declarations on the elements down to the method's (depth, name, value).
  std::vector<std::tuple<size_t, std::string, std::string>> scopes_;
  std::string call_;  // the method element's qualified name
  std::optional<std::vector<std::string>> known_;  // the parameters the method takes
  std::vector<bool> given_;
  size_t maxParams_ = 0;
  size_t params_ = 0;
  bool refused_ = false;  // an element the call fails on is kept
  std::optional<ValueRead> value_;
  Request out_;
};

// `owned`, when given, holds `body` and is emptied once the body is copied
// to UTF-8: the copy is what is read.
Result<Request> ReadRequest(std::string_view body, std::string* owned, const ParseLimits& limits) {
  std::string converted;
  std::string_view utf8;
  QUOR_RETURN_IF_ERROR(ToUtf8Text(body, converted, utf8));
  if (owned && utf8.data() == converted.data()) std::string().swap(*owned);
  if (IsBlank(utf8)) return Malformed("The request has no XML document.");
  // White space before the declaration, as a tree parser lets pass.
  if (const size_t first = utf8.find_first_not_of(" \t\r\n"); first && utf8.substr(first).starts_with("<?xml"))
    utf8.remove_prefix(first);
  QUOR_RETURN_IF_ERROR(CheckText(utf8, limits.maxAttributes, limits.maxMarkup));
  RequestReader reader(limits);
  return reader.Read(utf8);
}

}  // namespace

std::string FormatStatus(HRESULT status) { return text::Format("0x%08X", static_cast<uint32_t>(status)); }

Result<Request> ParseRequest(std::string_view body, const ParseLimits& limits) {
  return ReadRequest(body, nullptr, limits);
}

uint64_t ReadingRoom(std::string_view body) {
  const uint64_t size = body.size();
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (IsUtf16(body)) {
    // The copy while the body is there, then the copy and its values.
    uint64_t copy = 0;
    if (!EachCharacter(body, [&copy](uint32_t c) { copy += Utf8Bytes(c); }).ok()) return 0;
    return std::max(copy, 2 * copy - std::min(2 * copy, size));
  }
  // UTF-8 from a single-byte encoding takes up to three times its bytes, in
  // a converter's buffer of twice them grown to four times; with the values,
  // no longer than the copy, less the body, which goes once copied: six.
  if (!DeclaredEncoding(body).empty()) return 2 * 3 * size;
  return size;
}

Result<Request> ParseRequest(std::string&& body, const ParseLimits& limits) {
  std::string text = std::move(body);
  return ReadRequest(text, &text, limits);
}

std::string Echo(std::string_view outside) {
  if (outside.size() <= kEchoBytes) return std::string(outside);
  std::string out(outside.substr(0, text::Utf8Cut(outside, kEchoBytes)));
  out += "...";
  return out;
}

Result<Answer> ParseAnswer(std::string_view body) {
  std::string converted;
  pugi::xml_document doc;
  pugi::xml_node element;
  QUOR_RETURN_IF_ERROR(OpenEnvelope(body, nullptr, ParseLimits{}.maxDepth, converted, doc, element));
  Answer out;
  out.element = std::string(LocalName(element.name()));
  if (out.element == "Fault") {
    out.isFault = true;
    out.fault.description = ChildText(element, "faultstring");
    out.fault.actor = ChildText(element, "faultactor");
    out.fault.status = E_FAIL;
    for (pugi::xml_node d = element.first_child(); d; d = d.next_sibling()) {
      if (d.type() != pugi::node_element || LocalName(d.name()) != "detail") continue;
      for (pugi::xml_node info = d.first_child(); info; info = info.next_sibling()) {
        if (info.type() != pugi::node_element) continue;
        if (auto status = text::ParseUInt32(ChildText(info, "status"), 16))
          out.fault.status = static_cast<HRESULT>(*status);
        else if (auto number = text::ParseInt32(ChildText(info, "number")))
          out.fault.status = *number;
        if (std::string d2 = ChildText(info, "description"); !d2.empty()) out.fault.description = std::move(d2);
        out.fault.source = ChildText(info, "source");
        break;
      }
    }
    return out;
  }
  for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    QUOR_ASSIGN_OR_RETURN(NamedValue value, ReadValue(c));
    out.outputs.push_back(std::move(value));
  }
  return out;
}

std::string WriteRequest(std::string_view method, std::span<const NamedValue> params) {
  std::string out =
      "<?xml version='1.0'?><SOAP-ENV:Envelope xmlns:SOAP-ENV='http://schemas.xmlsoap.org/soap/envelope/'"
      " SOAP-ENV:encodingStyle='http://schemas.xmlsoap.org/soap/encoding/'"
      " xmlns:xsi='http://www.w3.org/1999/XMLSchema-instance' xmlns:xsd='http://www.w3.org/1999/XMLSchema'>"
      "<SOAP-ENV:Body><";
  out += method;
  out += '>';
  for (const NamedValue& p : params)
    if (!p.value.IsNull()) AppendValue(out, p);
  out += "</";
  out += method;
  out += "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return out;
}

std::string WriteAnswer(std::string_view method, std::span<const NamedValue> outputs, std::string_view ns) {
  size_t size = kAnswerHead.size() + kAnswerTail.size() + 2 * method.size() + ns.size() + 64;
  for (const NamedValue& v : outputs) {
    const std::string_view text = v.value.Utf8();
    size += text.size() + EscapedGrowth(text) + 2 * v.name.size() + 24;
  }
  std::string out;
  out.reserve(size);
  out += kAnswerHead;
  const std::string element = std::string(method) + "Response";
  AppendOpenTag(out, element, ns);
  for (const NamedValue& v : outputs) AppendValue(out, v);
  AppendCloseTag(out, element, ns);
  out += kAnswerTail;
  return out;
}

std::string WriteFault(const Fault& fault, std::string_view ns) {
  const std::string description =
      fault.description.empty() && !fault.described ? com::HResultText(fault.status) : fault.description;
  std::string out(kAnswerHead);
  out += "<SOAP-ENV:Fault><faultcode>Server</faultcode>";
  AppendElement(out, "faultstring", description);
  AppendElement(out, "faultactor", fault.actor);
  out += "<detail>";
  AppendOpenTag(out, "errorInfo", ns);
  AppendElement(out, "status", FormatStatus(fault.status));
  AppendElement(out, "description", description);
  AppendElement(out, "number", text::Format("%d", fault.status));
  AppendElement(out, "source", fault.source);
  AppendCloseTag(out, "errorInfo", ns);
  out += "</detail></SOAP-ENV:Fault>";
  out += kAnswerTail;
  return out;
}

}  // namespace quor::soap
