// quor-token-seed: prints a token scheme and a seed made by the console's
// token code, one a line, for SOAP clients that open sessions without that
// code (the standard-client tests). The key-exchange key behind the seed
// stays in the user's key container, as the console's does.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "auth/mac.h"
#include "platform/crypt/crypt.h"

namespace {

constexpr const char* kUsage =
    "usage: quor-token-seed [--help]\n"
    "  Prints a token scheme and a seed for OpenSession's tokenScheme and tokenSeed,\n"
    "  one a line; one seed serves every session. The key-exchange key behind the\n"
    "  seed is made on first use and kept in the user's key container, the file\n"
    "  user/<uid>/<user name>.key of the key folder: $QUOR_KEYDIR, else the registry\n"
    "  value KeyDir of HKEY_LOCAL_MACHINE\\Software\\Velt\\QuorService, else the\n"
    "  folder keys beside the registry file that QUOR_REGISTRY names. Set\n"
    "  QUOR_REGISTRY to the instance's registry file, as for quor-call; without it\n"
    "  or QUOR_KEYDIR it refuses. It says on standard error which key folder it used.\n";

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing is made before the arguments are read: a refused command line
  // writes no key.
  if (argc > 1) {
    const bool help = argc == 2 && std::string_view(argv[1]) == "--help";
    if (!help)
      std::fprintf(stderr, "quor-token-seed: unknown argument \"%s\"\n",
                   std::string_view(argv[1]) == "--help" ? argv[2] : argv[1]);
    std::fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  // The registry's default file is a system-wide one, rarely the instance a
  // client means: the key would land where nobody looks for it.
  if (!Set("QUOR_REGISTRY") && !Set("QUOR_KEYDIR")) {
    std::fprintf(stderr,
                 "quor-token-seed: neither QUOR_REGISTRY nor QUOR_KEYDIR is set: set QUOR_REGISTRY to the\n"
                 "  instance's registry file (/etc/quor/registry.reg for the system's, whose keys are in %s),\n"
                 "  or QUOR_KEYDIR to a key folder\n",
                 quor::crypt::KeyFolder().c_str());
    return 2;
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
  std::fprintf(stderr, "quor-token-seed: the key behind the seed is in %s/user/%u/\n", quor::crypt::KeyFolder().c_str(),
               static_cast<unsigned>(::geteuid()));
  return 0;
}
