// examples/signed_call.cpp: one signed call, made with the console's SOAP
// client. It signs in (CreateTicket, then OpenSession with a token scheme and
// seed from its own token handler), sends GetLogCount inside a request token
// signed with the session key, checks the answer's response key, prints the
// result and closes the session.
//
//   QUOR_PASSWORD=... signed_call [--ca-file FILE] URL USER
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "admin/VeltService.h"

int main(int argc, char** argv) {
  const char* password = std::getenv("QUOR_PASSWORD");
  const bool caFile = argc == 5 && std::string_view(argv[1]) == "--ca-file";
  if ((argc != 3 && !caFile) || !password) {
    std::fputs("usage: QUOR_PASSWORD=... signed_call [--ca-file FILE] URL USER\n", stderr);
    return 2;
  }
  const char* url = argv[argc - 2];
  const char* user = argv[argc - 1];
  quor::admin::CVeltService service;
  // An https server's certificate is checked against this CA file (PEM),
  // else the registry's CAFile, else the system's trusted CAs.
  if (caFile) service.SetCaFile(argv[2]);
  if (const int status = service.Connect(url, user, password); status != 0) {
    std::fprintf(stderr, "sign-in failed (%d): %s\n", status, service.FormatFault().c_str());
    return 3;
  }
  service.BeginRequest("GetLogCount");  // then AddParameter(name, value) per argument
  const bool called = service.Invoke();
  if (called)
    std::printf("%s\n", service.DecodedResult().c_str());
  else
    std::fprintf(stderr, "GetLogCount failed: %s\n", service.FormatFault().c_str());
  service.EndSession();  // CloseSession with the session key
  return called ? 0 : 1;
}
