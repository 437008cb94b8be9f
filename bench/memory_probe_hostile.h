// memory_probe's hostile shapes: requests built to make quor-server hold
// memory or time (element floods, compressed-argument bombs, wide Query
// documents, a starving load, long Query documents, a stop during a long
// call, one account's flood of sessions, bodies that drip, long literals and
// many OR terms in a Query's condition, every form of a flooding body,
// strangers' failures filling the operation log, a loop of puts over one
// share field, a large unifier file loaded and removed, a burst of sign-ins
// beside signed-in calls, long IN lists in a Query's condition), each on a
// fresh server of its own, each figure next to its goal.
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
  // flood: unauthenticated GetLogCount bodies of empty elements (token,
  // cdata, utf16, longname, floodmany: bodies as large in other forms)
  int floodClients = 8;
  long floodElements = 3'900'000;
  // floodmany: under each of these budgets (AllAnswersMemoryMB)
  std::vector<long> floodManyBudgets{512, 256};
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
  // drip: bodies declared at 16 MiB that come a byte a second, beside
  // signed-in calls (see memory_probe_hostile_body.cpp); dripMany 0 leaves
  // out the part at the default budget, dripReadTimeout 0 keeps
  // quor-server's default --read-timeout
  int dripFew = 64, dripMany = 600, dripAddresses = 16, dripShared = 3, dripSeconds = 30, dripReadTimeout = 0;
  long dripBudgetMB = 256, dripContentMB = 12;
  // statements: Query documents of this many <get> statements
  std::vector<long> statements{1000, 4000, 20000};
  // sessions: one account's OpenSession calls, on this many connections,
  // under these SessionLimit and SessionsPerAccount (0: the server's defaults)
  long sessionsFlood = 10'100;
  int sessionsClients = 8;
  uint32_t sessionsLimit = 0, sessionsShare = 0;
  // literal: a Query whose condition holds one long string literal: one of
  // literalBytes under AnswerMemoryMB literalPerCallMB, literalAtOnce of them
  // under AllAnswersMemoryMB literalAllMB; literalMany of literalManyBytes
  // under the default budget, literalSome of them under literalSomeMB (0:
  // not run)
  size_t literalBytes = 15u << 20;
  long literalPerCallMB = 64;
  long literalAtOnce = 8, literalAllMB = 128;
  size_t literalManyBytes = 7'900'000;
  long literalMany = 48, literalSome = 16, literalSomeMB = 256;
  // ors: a Query whose condition is orTerms "id = N" joined by OR, alone and
  // orsAtOnce at once under the default budget
  long orTerms = 600'000;
  long orsAtOnce = 48;
  // inlist: a Query whose condition is "id IN (0, 1, ...)" of inNumbers
  // numbers, alone and inAtOnce at once, and inMany of inManyNumbers at once,
  // under each of these budgets (AllAnswersMemoryMB)
  long inNumbers = 1'900'000, inAtOnce = 8;
  long inManyNumbers = 100'000, inMany = 48;
  std::vector<long> inBudgets{512, 256};
  // logrows: signed-in writers, alone, then beside flooders of a made-up
  // session from 1 address, then from 16, each for this long
  int logrowsSeconds = 10, logrowsWriters = 4, logrowsFlooders = 16;
  std::string logrowsLevel = "Normal";  // the server's LogLevel
  // resume: puts of this many KB over one existing share field
  long resumePuts = 3000;
  long resumeFieldKB = 100;
  // unifier: a unifier file of this many MB, loaded, then removed
  long unifierMB = 32;
  // signins: this many sign-ins at once, each with this client time-out,
  // beside signed-in callers and (on PostgreSQL) writers of a held row
  int signinsBurst = 256, signinsTimeout = 30, signinsCallers = 8, signinsWriters = 8;
  // The longest any one call, or the wait for the server's exit, may take.
  int capSeconds = 60;
};

// One a line, in the order they run.
inline const char* const kHostileShapes[] = {
    "flood",
    "bomb",
    "wide",
    "starve",
    "statements",
    "sigterm",
    "sessions",
    "drip",
    "literal",
    "ors",
    "token",
    "cdata",
    "utf16",
    "longname",
    "floodmany",
    "logrows",
    "resume",
    "unifier",
    "signins",
    "inlist",
    "slots",
    "resent",
};

// Runs the chosen shapes in the order above; false when one could not be
// measured at all (a missed goal is no failure).
bool RunHostileShapes(const HostileOptions& options);

}  // namespace quor::probe
