#include "platform/shell/page_script.h"

namespace {

// @ORIGIN@, @CHANNEL@, @TOKEN@, @STORAGE@ and @PAGE_KEY@ become JavaScript string literals, @OPERATIONS@ an array
// literal.
constexpr std::string_view kTopFrameScript = R"js((() => {
  "use strict";
  if (window.location.origin !== @ORIGIN@) return;
  const token = @TOKEN@;
  const operations = @OPERATIONS@;
  // Taken now, before any script of the page could replace them.
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const channel = window.webkit.messageHandlers[@CHANNEL@];
  const post = (message) => {
    message.token = token;
    return channel.postMessage(stringify(message));
  };
  const errorText = (error) => (error instanceof Error ? error.message : String(error));

  const call = (operation, args) =>
    new Promise((resolve, reject) => {
      try {
        post({ call: operation, args }).then((replyText) => {
          const reply = parse(replyText);
          if (reply.ok) resolve(reply.value);
          else reject(reply.error);
        }, (error) => reject(errorText(error)));
      } catch (error) {
        reject(errorText(error));
      }
    });
  const app = {};
  for (const name of operations) app[name] = (...args) => call(name, args);
  Object.defineProperty(window, "App", { value: Object.freeze(app), enumerable: true });

  const listeners = new Map();
  const on = (name, callback) => {
    if (typeof callback !== "function") throw new TypeError("AppEvents.on needs a function");
    const registration = { callback };
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(registration);
    return () => {
      const list = listeners.get(name) || [];
      const index = list.indexOf(registration);
      if (index >= 0) list.splice(index, 1);
    };
  };
  const deliver = (name, payloadText) => {
    const present = (listeners.get(name) || []).slice();
    for (const { callback } of present) {
      try {
        callback(parse(payloadText));
      } catch (error) {
        setTimeout(() => {
          throw error;
        });
      }
    }
    return present.length;
  };
  const events = { on };
  Object.defineProperty(events, "__deliver", { value: deliver });
  Object.defineProperty(window, "AppEvents", { value: Object.freeze(events), enumerable: true });

  // The key's bytes stay in this closure; the page only gets a key it can use but never read.
  const pageKeyHex = @PAGE_KEY@;
  if (pageKeyHex) {
    let passwordKey = null;
    const importKey = () => {
      const bytes = new Uint8Array(pageKeyHex.length / 2);
      for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(pageKeyHex.substr(2 * i, 2), 16);
      return crypto.subtle.importKey("raw", bytes, { name: "AES-GCM" }, false, ["encrypt", "decrypt"]);
    };
    const vault = { passwordKey: () => (passwordKey ??= importKey()) };
    Object.defineProperty(window, "AppVault", { value: Object.freeze(vault), enumerable: true });
  }

  window.addEventListener(
    "mousedown",
    (event) => {
      if (event.button !== 0 || !(event.target instanceof Element)) return;
      const region = getComputedStyle(event.target).getPropertyValue("--launcher-drag").trim();
      if (region !== "drag") return;
      post({ drag: event.detail % 2 === 0 ? "maximise" : "move" }).catch(() => {});
    },
    true,
  );

  // The origin is new at every start, so the shell keeps the storage and puts it back here once per
  // run; every change goes back to the shell at once, and a periodic look catches direct property
  // writes.
  let storage = null;
  try {
    storage = window.localStorage;
  } catch (error) {}
  if (!storage) return;
  const restoredMark = "launcher-shell-storage-restored";
  try {
    if (!window.sessionStorage.getItem(restoredMark)) {
      const saved = parse(@STORAGE@);
      for (const key of Object.keys(saved)) storage.setItem(key, saved[key]);
      window.sessionStorage.setItem(restoredMark, "1");
    }
  } catch (error) {}
  let lastSent = null;
  const save = () => {
    const all = Object.create(null);  // so that a key named "__proto__" is kept like any other
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i);
      all[key] = storage.getItem(key);
    }
    const text = stringify(all);
    if (text === lastSent) return;
    lastSent = text;
    post({ storage: all }).catch(() => {});
  };
  for (const method of ["setItem", "removeItem", "clear"]) {
    const original = Storage.prototype[method];
    Storage.prototype[method] = function (...args) {
      const result = original.apply(this, args);
      if (this === storage) save();
      return result;
    };
  }
  setInterval(save, 1000);
  window.addEventListener("pagehide", save);
})();
)js";

void replaceAll(std::string& text, std::string_view placeholder, const std::string& value) {
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// ASCII-only JSON, which is also a valid JavaScript literal.
std::string jsLiteral(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

}  // namespace

std::string topFrameScript(std::string_view origin, std::string_view token, const std::vector<std::string>& operations,
                           const Json& savedStorage, std::string_view pageKeyHex) {
  std::string script(kTopFrameScript);
  replaceAll(script, "@ORIGIN@", jsLiteral(std::string(origin)));
  replaceAll(script, "@CHANNEL@", jsLiteral(std::string(kPageMessageChannel)));
  replaceAll(script, "@TOKEN@", jsLiteral(std::string(token)));
  replaceAll(script, "@OPERATIONS@", jsLiteral(operations));
  replaceAll(script, "@STORAGE@", jsLiteral(jsLiteral(savedStorage)));
  replaceAll(script, "@PAGE_KEY@", jsLiteral(std::string(pageKeyHex)));
  return script;
}

const char* const kDeliverEventFunction =
    "const events = window.AppEvents;\n"
    "return events && typeof events.__deliver === 'function' ? events.__deliver(name, payload) : 0;";

const char* const kStorageSnapshotExpression =
    "(() => { const all = Object.create(null); for (let i = 0; i < localStorage.length; i++) {"
    " const key = localStorage.key(i); all[key] = localStorage.getItem(key); }"
    " return JSON.stringify(all); })()";
