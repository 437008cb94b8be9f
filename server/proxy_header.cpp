#include "server/proxy_header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/text/text.h"

namespace quor::soap {

namespace {

constexpr std::string_view kV1 = "PROXY ";
constexpr size_t kMostV1 = 107;
constexpr std::string_view kV2("\r\n\r\n\0\r\nQUIT\n", 12);

ProxyHeader Malformed() {
  ProxyHeader out;
  out.outcome = ProxyHeader::Outcome::Malformed;
  return out;
}

ProxyHeader Done(size_t length) {
  ProxyHeader out;
  out.outcome = ProxyHeader::Outcome::Done;
  out.length = length;
  return out;
}

// Whether `text` is the address of `family` written plainly; its canonical text in `out`.
bool Address(int family, std::string_view text, std::string& out) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  char in[INET6_ADDRSTRLEN] = {};
  std::memcpy(in, text.data(), text.size());
  std::array<unsigned char, 16> raw{};
  if (::inet_pton(family, in, raw.data()) != 1) return false;
  char back[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(family, raw.data(), back, sizeof back)) return false;
  out = back;
  return true;
}

bool Port(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  uint32_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  return n <= 65535;
}

ProxyHeader V1(std::string_view bytes) {
  const size_t end = bytes.find("\r\n");
  if (end == std::string_view::npos)
    return bytes.size() >= kMostV1 ? Malformed() : ProxyHeader{};
  if (end + 2 > kMostV1) return Malformed();
  ProxyHeader out = Done(end + 2);
  const std::vector<std::string> parts = text::Split(bytes.substr(kV1.size(), end - kV1.size()), ' ');
  if (parts.empty()) return Malformed();
  if (parts[0] == "UNKNOWN") return out;  // the rest, whatever it is, is ignored
  if (parts.size() != 5 || (parts[0] != "TCP4" && parts[0] != "TCP6")) return Malformed();
  const int family = parts[0] == "TCP4" ? AF_INET : AF_INET6;
  std::string destination;
  if (!Address(family, parts[1], out.source) || !Address(family, parts[2], destination) || !Port(parts[3]) ||
      !Port(parts[4]))
    return Malformed();
  return out;
}

ProxyHeader V2(std::string_view bytes) {
  if (bytes.size() < 16) return {};
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  const uint8_t versionCommand = byte(12), family = byte(13);
  const size_t declared = size_t{byte(14)} << 8 | byte(15);
  if ((versionCommand >> 4) != 2 || (versionCommand & 0x0F) > 1 || 16 + declared > kMostProxyHeader)
    return Malformed();
  if (bytes.size() < 16 + declared) return {};
  ProxyHeader out = Done(16 + declared);
  // LOCAL: the balancer's own connection (a health check).
  if ((versionCommand & 0x0F) == 0) return out;
  char text[INET6_ADDRSTRLEN] = {};
  switch (family) {
    case 0x11:  // TCP over IPv4
    case 0x12:  // UDP over IPv4
      if (declared < 12) return Malformed();
      ::inet_ntop(AF_INET, bytes.data() + 16, text, sizeof text);
      break;
    case 0x21:
    case 0x22:
      if (declared < 36) return Malformed();
      ::inet_ntop(AF_INET6, bytes.data() + 16, text, sizeof text);
      break;
    case 0x00:  // UNSPEC: keep the balancer's
      return out;
    default:
      // A UNIX socket's or an unknown family: no address to take.
      return out;
  }
  out.source = text;
  return out;
}

}  // namespace

ProxyHeader ParseProxyHeader(std::string_view bytes) {
  const size_t v1 = std::min(bytes.size(), kV1.size());
  if (bytes.substr(0, v1) == kV1.substr(0, v1)) return v1 < kV1.size() ? ProxyHeader{} : V1(bytes);
  const size_t v2 = std::min(bytes.size(), kV2.size());
  if (bytes.substr(0, v2) == kV2.substr(0, v2)) return v2 < kV2.size() ? ProxyHeader{} : V2(bytes);
  return Malformed();
}

}  // namespace quor::soap
