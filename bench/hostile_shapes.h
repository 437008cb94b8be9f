// The shapes of memory_probe's hostile run, one function each (the files
// that define them are named in bench/CMakeLists.txt). Each starts a server
// of its own, prints its figures next to their goals in `goals`, and answers
// false only when it could not measure at all.
#pragma once

#include "bench/hostile_kit.h"
#include "bench/memory_probe_hostile.h"

namespace quor::probe {

// memory_probe_hostile.cpp
bool Flood(const HostileOptions& o, kit::Goals& goals);
bool Bombs(const HostileOptions& o, kit::Goals& goals);
bool Wide(const HostileOptions& o, kit::Goals& goals);
bool Starve(const HostileOptions& o, kit::Goals& goals);
bool Statements(const HostileOptions& o, kit::Goals& goals);
bool Sigterm(const HostileOptions& o, kit::Goals& goals);

// memory_probe_hostile_sessions.cpp
bool Sessions(const HostileOptions& o, kit::Goals& goals);
// memory_probe_hostile_body.cpp
bool Drip(const HostileOptions& o, kit::Goals& goals);
// memory_probe_hostile_query.cpp
bool Literal(const HostileOptions& o, kit::Goals& goals);
bool Ors(const HostileOptions& o, kit::Goals& goals);
bool InList(const HostileOptions& o, kit::Goals& goals);
// memory_probe_hostile_envelope.cpp
bool Token(const HostileOptions& o, kit::Goals& goals);
bool Cdata(const HostileOptions& o, kit::Goals& goals);
bool Utf16(const HostileOptions& o, kit::Goals& goals);
bool LongName(const HostileOptions& o, kit::Goals& goals);
bool FloodMany(const HostileOptions& o, kit::Goals& goals);
bool Slots(const HostileOptions& o, kit::Goals& goals);
bool Resent(const HostileOptions& o, kit::Goals& goals);
// memory_probe_hostile_strangers.cpp
bool StrangerRows(const HostileOptions& o, kit::Goals& goals);
// memory_probe_hostile_resume.cpp
bool Resume(const HostileOptions& o, kit::Goals& goals);
bool Unifier(const HostileOptions& o, kit::Goals& goals);
// memory_probe_hostile_signins.cpp
bool SignIns(const HostileOptions& o, kit::Goals& goals);

}  // namespace quor::probe
