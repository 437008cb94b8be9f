// What the process sets up in SQLite's library: allocations counted per
// thread, and the progress handler through which a statement reading its
// result whole is held to its call's account (and a stopping call ends).
#include <dlfcn.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "platform/com/callcontext.h"
#include "platform/com/memory_budget.h"
#include "platform/odbc/odbc_impl.h"
#include "platform/text/text.h"

namespace quor::odbc {

using namespace detail;

namespace detail {

// SQLite's allocations, counted for the thread that makes them: what a
// statement's run took is what its thread's count grew by meanwhile.
// SQLite's own allocator keeps each block's size in a header of its own;
// these ask malloc for it.
constinit thread_local int64_t sqliteHeld = 0;
constinit thread_local DriverGate* t_gate = nullptr;

}  // namespace detail

namespace {

// A block as the heap holds it: what malloc made usable, and its header.
int64_t BlockBytes(void* p) { return static_cast<int64_t>(::malloc_usable_size(p) + sizeof(size_t)); }

void* SqliteMalloc(int bytes) {
  void* p = std::malloc(static_cast<size_t>(bytes));
  if (p) sqliteHeld += BlockBytes(p);
  return p;
}
void SqliteFree(void* p) {
  if (!p) return;
  sqliteHeld -= BlockBytes(p);
  std::free(p);
}
void* SqliteRealloc(void* p, int bytes) {
  const int64_t before = p ? BlockBytes(p) : 0;
  void* grown = std::realloc(p, static_cast<size_t>(bytes));
  if (grown) sqliteHeld += BlockBytes(grown) - before;
  return grown;
}
int SqliteSize(void* p) { return p ? static_cast<int>(::malloc_usable_size(p)) : 0; }
int SqliteRoundUp(int bytes) { return (bytes + 7) & ~7; }
int SqliteInit(void*) { return 0; }
void SqliteShutdown(void*) {}

// sqlite3_mem_methods, as sqlite3.h lays it out.
struct SqliteMemory {
  void* (*malloc)(int);
  void (*free)(void*);
  void* (*realloc)(void*, int);
  int (*size)(void*);
  int (*roundUp)(int);
  int (*init)(void*);
  void (*shutdown)(void*);
  void* data;
};
SqliteMemory countedMemory{SqliteMalloc, SqliteFree, SqliteRealloc, SqliteSize,
                           SqliteRoundUp, SqliteInit, SqliteShutdown, nullptr};

// How often the handler looks (in SQLite's virtual machine steps, a few
// dozen a row) and how far ahead it reserves.
constexpr int kGateSteps = 1000;
constexpr uint64_t kGateStep = uint64_t{1} << 20;

int GateProgress(void*) {
  // A stopping server ends a call's long statement here, on its own thread.
  if (com::CallStopped()) return 1;
  DriverGate* gate = t_gate;
  if (!gate || !gate->refusal.ok()) return gate ? 1 : 0;
  const int64_t took = sqliteHeld - gate->base;
  if (took <= static_cast<int64_t>(gate->hold.Held())) return 0;
  if (Status room = gate->hold.GrowTo(static_cast<uint64_t>(took) + kGateStep); !room.ok()) {
    gate->refusal = std::move(room);
    return 1;
  }
  return 0;
}

using ProgressHandler = void (*)(void* db, int steps, int (*handler)(void*), void* arg);
ProgressHandler sqliteProgress = nullptr;  // set once, before threads start

// sqlite3_auto_extension's entry point: on every connection SQLite opens.
int GateConnection(void* db, const char**, const void*) {
  if (sqliteProgress) sqliteProgress(db, kGateSteps, &GateProgress, nullptr);
  return 0;
}

}  // namespace

int64_t SqliteHeldByThread() { return sqliteHeld; }

Status PrepareDriverLibraries() {
  // The SQLite driver's library, which the driver would load at its first
  // connect; kept loaded, so that what is set here holds when it does.
  void* sqlite = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_GLOBAL);
  if (!sqlite) return Status();
  using Config = int (*)(int, ...);
  const auto config = reinterpret_cast<Config>(::dlsym(sqlite, "sqlite3_config"));
  if (!config) return Status();
  constexpr int kMemoryStatistics = 9;  // SQLITE_CONFIG_MEMSTATUS
  constexpr int kAllocator = 4;         // SQLITE_CONFIG_MALLOC
  int rc = config(kMemoryStatistics, 0);
  if (rc == 0) rc = config(kAllocator, &countedMemory);
  if (rc != 0)
    return Status(E_FAIL, text::Format("SQLite's memory statistics stay on and its allocations uncounted "
                                       "(sqlite3_config answered %d: SQLite was already in use)",
                                       rc));
  using AutoExtension = int (*)(void (*)());
  const auto autoExtension = reinterpret_cast<AutoExtension>(::dlsym(sqlite, "sqlite3_auto_extension"));
  sqliteProgress = reinterpret_cast<ProgressHandler>(::dlsym(sqlite, "sqlite3_progress_handler"));
  if (autoExtension && sqliteProgress) autoExtension(reinterpret_cast<void (*)()>(&GateConnection));
  return Status();
}

}  // namespace quor::odbc
