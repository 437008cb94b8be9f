// The PROXY protocol header a balancer sends before a client's bytes
// (HAProxy's send-proxy and send-proxy-v2): the client's own address.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quor::soap {

struct ProxyHeader {
  enum class Outcome { Incomplete, Malformed, Done };
  Outcome outcome = Outcome::Incomplete;
  size_t length = 0;   // the header's bytes, once Done
  std::string source;  // the client's address; empty: the balancer's own (a health check, UNKNOWN)
};

// The most a header may take (v1: 107 bytes; v2: 16 and what it declares,
// which for TCP over IPv6 is 36, plus extensions we skip).
inline constexpr size_t kMostProxyHeader = 16 + 1024;

// Reads the header at the start of `bytes` (what came so far).
ProxyHeader ParseProxyHeader(std::string_view bytes);

}  // namespace quor::soap
