// A parsed "response" held as compact tables, whatever its shape: tables of
// records of columns as such, every other child as the document model
// writes it, with what a join or a unify rule reads of it.
#pragma once

#include <memory>

#include "core/query/CompactResult.h"
#include "platform/xml/dom.h"

namespace quor::core::compact {

Result<std::shared_ptr<Response>> HoldResponse(const xml::NodePtr& response, Heads& heads, const Hold& hold);

}  // namespace quor::core::compact
