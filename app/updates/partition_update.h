#pragma once
#include <string>
#include <vector>

#include "platform/error.h"

// Ends every running program with one of these executable names (and its child processes), one
// name at a time, before files they hold are replaced. Names are compared by their last path element,
// trimmed and lower-cased; each is handled once. "结束 %s 失败: %w" when one cannot be ended.
Result<> closeProcessesBeforeUpdate(const std::vector<std::string>& names);
