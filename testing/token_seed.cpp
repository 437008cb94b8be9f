// quor-token-seed: prints a token scheme and a seed made by the console's
// token code, one a line, for SOAP clients that open sessions without that
// code (the standard-client tests). The key-exchange key behind the seed
// stays in the user's key container, as the console's does.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "auth/mac.h"
#include "platform/crypt/crypt.h"

namespace {

constexpr const char* kUsage =
    "usage: quor-token-seed [--help]\n"
    "  Prints a token scheme and a seed for OpenSession's tokenScheme and tokenSeed,\n"
    "  one a line. The key-exchange key behind the seed is made on first use and kept\n"
    "  in the user's key container, the file user/<uid>/<user name> of the key folder:\n"
    "  $QUOR_KEYDIR, else the registry value KeyDir of\n"
    "  HKEY_LOCAL_MACHINE\\Software\\Velt\\QuorService, else the folder keys beside the\n"
    "  registry file that QUOR_REGISTRY names (default /etc/quor/registry.reg).\n"
    "  Set QUOR_REGISTRY to the instance's registry file, as for quor-call.\n";

}  // namespace

int main(int argc, char** argv) {
  // Nothing is made before the arguments are read: a refused command line
  // writes no key.
  if (argc > 1) {
    const bool help = argc == 2 && std::string_view(argv[1]) == "--help";
    if (!help) std::fprintf(stderr, "quor-token-seed: unknown argument \"%s\"\n", argv[1]);
    std::fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  using quor::com::Bstr;
  quor::auth::TokenHandlerPtr handler;
  Bstr scheme, seed;
  if (FAILED(quor::auth::AcquireClientTokenHandler(Bstr(), &handler)) || !handler ||
      FAILED(quor::auth::GetTokenScheme(handler.get(), &scheme)) ||
      FAILED(quor::auth::GetTokenSeed(handler.get(), &seed))) {
    std::fprintf(stderr, "quor-token-seed: no token handler (key folder %s)\n",
                 quor::crypt::KeyFolder().c_str());
    return 1;
  }
  std::printf("%s\n%s\n", scheme.ToUtf8().c_str(), seed.ToUtf8().c_str());
  return 0;
}
