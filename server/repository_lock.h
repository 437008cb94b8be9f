// One quor-server at a time on an SQLite repository: its writers wait for
// each other inside one process only, so a second server on the same file
// would let two writers past each other. quor-server holds an exclusive
// flock on the repository file from start to exit (the kernel drops it
// when the process ends, however it ends). flock locks are apart from the
// fcntl locks SQLite takes, so the server's own connections, and the tools
// and tests that open the file while it runs, are not disturbed.
// PostgreSQL repositories are shared by several servers by design: nothing
// is held for them.
#pragma once

#include "platform/base/unique_fd.h"
#include "platform/com/status.h"

namespace quor::soap {

// Finds the repository the service core will open (the registry's HomeDir,
// the first definition with quorservice VODB in its config folder) and, when
// it is an SQLite file, locks it. The descriptor to keep for the process's
// life (invalid when nothing is held); a failure naming the file when
// another live server holds it.
Result<UniqueFd> HoldSqliteRepository();

}  // namespace quor::soap
