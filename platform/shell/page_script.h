#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

// The script the shell puts into the page's top frame at document start, before any script of the
// page runs. It defines window.App (one function per bound operation, each returning a Promise) and
// window.AppEvents.on, turns a press on a `--launcher-drag: drag` element into a window move, and
// carries the page's local storage across starts. The per-start token lives only in its closure:
// every frame can reach window.webkit.messageHandlers, only this script can sign a message.

// The name of the script message channel between the top frame and the shell.
inline constexpr std::string_view kPageMessageChannel = "launcherShell";

// `origin` is the page's ("http://<host>:<port>"); the script does nothing in a document of any other.
// `pageKeyHex` (the page's sealing key, see loadOrCreatePageKey) becomes window.AppVault.passwordKey(), a
// Promise of a non-extractable AES-GCM CryptoKey; "" leaves AppVault out.
std::string topFrameScript(std::string_view origin, std::string_view token, const std::vector<std::string>& operations,
                           const Json& savedStorage, std::string_view pageKeyHex);

// The body of a function of (name, payload) run in the top frame: hands the event, its payload as
// JSON text, to every listener registered under that name at this moment; returns their number.
extern const char* const kDeliverEventFunction;

// An expression run in the top frame: the page's whole local storage as JSON text.
extern const char* const kStorageSnapshotExpression;
