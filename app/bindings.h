#pragma once
#include "app/app.h"
#include "platform/shell/bridge.h"

// The operations of App the page may call, under their own names.
Bridge bindApp(App& app);
