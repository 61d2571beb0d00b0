#pragma once
#include "platform/error.h"
#include "tools/demo_operator/demo_site.h"

// A part of the demo operator: it generates files, adds to the version file, or adds a server.
struct DemoModule {
  const char* name;
  Result<> (*setUp)(DemoSite& site);
};

// The modules in the order they are set up; the version file is written and the servers start after
// the last. Each is defined as `const DemoModule <id>Module` in a file of its own; adding one is one
// line here.
#define DEMO_OPERATOR_MODULES(X) \
  X(partitions)                  \
  X(packages)                    \
  X(launcherRelease)             \
  X(mirrors)                     \
  X(website)

#define DEMO_OPERATOR_DECLARE(id) extern const DemoModule id##Module;
DEMO_OPERATOR_MODULES(DEMO_OPERATOR_DECLARE)
#undef DEMO_OPERATOR_DECLARE
