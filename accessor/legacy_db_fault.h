// The document the accessor answers in place of a result when a query fails,
// and the text that describes a status in it.
#pragma once

#include <string>

#include "accessor/status.h"

namespace quor::accessor {

// The description of `code`: the system's message for a platform error, a
// fixed form for the database range, the accessor's own text for its own
// codes, and a fixed form for anything else.
std::string FaultDescription(HRESULT code);

// "<fault><faultactor>ILegacyDBAccessor</faultactor><detail><ErrorInfo>
// <number>..</number><description>..</description></ErrorInfo></detail>
// </fault>" without white space, the number signed decimal. Built as text,
// so it can be answered whatever else has failed. A data source that could
// not be opened (0x82000028) is described with the reason its provider gave,
// after the code's own text, so that the caller learns what to mend.
std::string CreateLegacyDBFaultResult(const Status& failure);

// A driver call's failing `hr` as a status, with what the driver said of it
// when `last` (the failing object's LastFailure) is that failure: its words,
// passwords masked, and its SQLSTATE and native error. The code is `hr`
// whatever `last` holds; success when `hr` succeeded.
Status DriverStatus(HRESULT hr, const Status& last);

// What a failure says beyond its code, for the caller's event log:
// "SQLSTATE xxxxx: <words>", or the words alone; empty when it says nothing.
std::string DriverWords(const Status& failure);

}  // namespace quor::accessor
