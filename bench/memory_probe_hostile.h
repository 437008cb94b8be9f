// memory_probe's hostile shapes: requests built to make quor-server hold
// memory or time (element floods, compressed-argument bombs, wide Query
// documents, a starving load, long Query documents, a stop during a long
// call, a loop of puts over one share field, a large unifier file loaded and
// removed), each on a fresh server of its own, each figure next to its goal.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::admin {
class CVeltService;
}

namespace quor::probe {

// One call that must succeed; false with the reason printed.
bool Must(admin::CVeltService& client, std::string_view method,
          std::initializer_list<std::pair<std::string_view, std::string_view>> params);

struct HostileOptions {
  std::filesystem::path bin, lib;
  std::set<std::string> shapes;  // among kHostileShapes
  int idleSeconds = 2;
  // flood: unauthenticated GetLogCount bodies of empty elements
  int floodClients = 8;
  long floodElements = 3'900'000;
  // bomb: signed-in calls whose argument inflates far past what it declares
  int bombs = 4;
  long bombInflatedMB = 600;
  // wide: Query documents of many attributes, under a budget of their own
  int wideDocuments = 8;
  long wideAttributes = 1'000'000;
  long wideBudgetMB = 256;
  // starve: stalled and looping readers of one content, one client measuring
  long starveBudgetMB = 256;
  long starveContentMB = 12;
  int starveStalled = 16, starveLoopers = 64, starveSeconds = 30;
  // statements: Query documents of this many <get> statements
  std::vector<long> statements{1000, 4000, 20000};
  // resume: puts of this many KB over one existing share field
  long resumePuts = 3000;
  long resumeFieldKB = 100;
  // unifier: a unifier file of this many MB, loaded, then removed
  long unifierMB = 32;
  // The longest any one call, or the wait for the server's exit, may take.
  int capSeconds = 60;
};

inline const char* const kHostileShapes[] = {"flood", "bomb", "wide", "starve", "statements", "sigterm", "resume", "unifier"};

// Runs the chosen shapes in the order above; false when one could not be
// measured at all (a missed goal is no failure).
bool RunHostileShapes(const HostileOptions& options);

}  // namespace quor::probe
