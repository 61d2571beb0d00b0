#include "platform/log.h"

// Until the log file exists, lines have nowhere to go.
void writeLog(LogLevel, std::string_view, std::string_view) {}
