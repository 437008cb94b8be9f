// quor-token-seed's command line: --help prints the usage and exits 0, and
// any other argument is refused, by its name, with the usage and exit status
// 2 before a key is made, as is a run with no registry file or key folder
// named; without arguments it prints a scheme and a seed, keeps its key in
// the key folder and says which.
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
    EXPECT_NE(refused.output.find("unknown argument \"" + args.back() + "\""), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("usage: quor-token-seed"), std::string::npos) << refused.output;
  }
  // Neither --help nor a refusal made a key.
  EXPECT_EQ(FilesUnder(keys), 0u);

  // Without a registry file or key folder named, it refuses rather than
  // keep its key in the system's folder, and says where that is.
  std::vector<std::string> unnamed;
  for (const std::string& entry : Environment({}))
    if (!entry.starts_with("QUOR_REGISTRY=") && !entry.starts_with("QUOR_KEYDIR=")) unnamed.push_back(entry);
  const RunResult unset = RunProgram(Bin("quor-token-seed"), {}, unnamed, dir.Path());
  EXPECT_EQ(unset.status, 2) << unset.output;
  EXPECT_NE(unset.output.find("QUOR_REGISTRY"), std::string::npos) << unset.output;
  EXPECT_NE(unset.output.find("/etc/quor/keys"), std::string::npos) << unset.output;

  const RunResult seeded = run({});
  ASSERT_EQ(seeded.status, 0) << seeded.output;
  const size_t newline = seeded.output.find('\n');
  ASSERT_NE(newline, std::string::npos) << seeded.output;
  // The scheme's four parts.
  EXPECT_EQ(std::count(seeded.output.begin(), seeded.output.begin() + newline, ','), 3) << seeded.output;
  EXPECT_NE(seeded.output.find(';', newline), std::string::npos) << seeded.output;  // seed: ...;public key
  // The key behind the seed is in the user's container of the key folder,
  // which it names.
  const fs::path container = keys / "user" / std::to_string(::geteuid());
  EXPECT_EQ(FilesUnder(container, false), 1u);
  EXPECT_NE(seeded.output.find(container.string()), std::string::npos) << seeded.output;
}

}  // namespace
}  // namespace quor::soap::testing
