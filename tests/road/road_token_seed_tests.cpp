// quor-token-seed's command line: --help prints the usage and exits 0, and
// any other argument is refused with the usage and exit status 2 before a
// key is made; without arguments it prints a scheme and a seed and keeps
// its key in the key folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/ServerProcess.h"

namespace quor::soap::testing {
namespace {

std::string Bin(const char* program) { return std::string(QUOR_BIN_DIR) + "/" + program; }

// Files under `folder`; with `hidden` false, not those whose names start
// with "." (the folder's lock file).
size_t FilesUnder(const fs::path& folder, bool hidden = true) {
  if (!fs::exists(folder)) return 0;
  size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    n += entry.is_regular_file() && (hidden || !entry.path().filename().string().starts_with('.')) ? 1 : 0;
  return n;
}

TEST(TokenSeedProgram, RefusesArgumentsWithoutWritingAndPrintsASeedWithout) {
  TempDir dir;
  const fs::path keys = dir.Path() / "keys";
  const std::vector<std::string> env =
      Environment({"QUOR_REGISTRY=" + (dir.Path() / "registry.reg").string(), "QUOR_KEYDIR=" + keys.string()});
  const auto run = [&](std::vector<std::string> args) {
    return RunProgram(Bin("quor-token-seed"), args, env, dir.Path());
  };

  const RunResult help = run({"--help"});
  EXPECT_EQ(help.status, 0) << help.output;
  EXPECT_TRUE(help.output.starts_with("usage: quor-token-seed [--help]\n")) << help.output;
  EXPECT_NE(help.output.find("QUOR_REGISTRY"), std::string::npos) << help.output;

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--seed"}, {"extra"}, {"--help", "extra"}}) {
    const RunResult refused = run(args);
    EXPECT_EQ(refused.status, 2) << args[0] << ": " << refused.output;
    EXPECT_NE(refused.output.find("unknown argument \"" + args[0] + "\""), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("usage: quor-token-seed"), std::string::npos) << refused.output;
  }
  // Neither --help nor a refusal made a key.
  EXPECT_EQ(FilesUnder(keys), 0u);

  const RunResult seeded = run({});
  ASSERT_EQ(seeded.status, 0) << seeded.output;
  const size_t newline = seeded.output.find('\n');
  ASSERT_NE(newline, std::string::npos) << seeded.output;
  // The scheme's four parts.
  EXPECT_EQ(std::count(seeded.output.begin(), seeded.output.begin() + newline, ','), 3) << seeded.output;
  EXPECT_NE(seeded.output.find(';', newline), std::string::npos) << seeded.output;  // seed: ...;public key
  // The key behind the seed is in the user's container of the key folder.
  EXPECT_EQ(FilesUnder(keys / "user" / std::to_string(::geteuid()), false), 1u);
}

}  // namespace
}  // namespace quor::soap::testing
