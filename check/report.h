#pragma once
// The check's findings as people read them and as tools read them (--json).

#include <string>
#include <vector>

#include "check/device_check.h"

namespace check {

// Per device: table, connection, read mode and PDU, tags, refusals, telegrams per poll; then one
// line of totals.
std::string Text(const std::vector<DeviceCheck>& devices);
// {"devices":[...],"refusals":N}; lists a record leaves empty are null.
std::string Json(const std::vector<DeviceCheck>& devices);
// {"error":"..."}: the document as a whole is refused.
std::string JsonError(const std::string& error);

size_t RefusalCount(const std::vector<DeviceCheck>& devices);

}  // namespace check
