#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/error.h"

// Processes, and the Linux stand-ins for the Windows process-list commands.

// A started child process.
struct ProcessHandle {
  pid_t pid = -1;
};

// Starts `program` with `args` in `workingDirectory`, without waiting. The error carries the
// system's reason (for example a missing executable).
Result<ProcessHandle> startProcess(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& workingDirectory);
// Blocks until the process has ended; returns its exit code (128 + signal when killed).
int waitProcess(const ProcessHandle& process);

// Stand-in for `tasklist /NH /FO CSV`: one CSV line per running process, image name first, in the
// same format Windows prints. An error when the process list cannot be read.
Result<std::string> runTasklist();
// Stand-in for `taskkill /F /T /IM <name>`: ends every process with that image name and its
// descendants. Exit code 0 when one was ended, 128 when none matched; an error when it cannot run.
Result<int> runTaskkill(const std::string& imageName);
