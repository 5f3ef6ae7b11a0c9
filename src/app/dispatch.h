// Calls from pages to App's operations: arguments decoded from JSON, results encoded to JSON,
// by the table generated from operations.list.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "app/operations_generated.h"
#include "shell/shell.h"
#include "util/json.h"

namespace velto::app {

class App;

shell::CallReply DispatchCall(App& app, std::uint32_t id, const Json& args);
// The operations of operations.list that App implements so far.
std::vector<std::string_view> BoundOperations();
// The listed operation with this identifier, if any.
const OperationInfo* FindOperation(std::uint32_t id);

}  // namespace velto::app
