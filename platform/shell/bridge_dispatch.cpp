/*
 * Checks and decodes the messages the page's script posts, encodes call replies, and runs bound
 * operations on detached threads. Each dispatched thread holds the shared Gate and blocks until
 * open() sets isOpen. It then calls the Bridge and hands the encoded reply to done.
 */
#include "platform/shell/bridge_dispatch.h"

#include <thread>

#include <openssl/crypto.h>

#include "platform/log.h"

namespace {

// CRYPTO_memcmp's running time does not depend on where the bytes differ. The size check must come
// first, because the comparison reads expected.size() bytes of both. An empty expected token
// matches nothing.
bool sameToken(std::string_view given, std::string_view expected) {
  return !expected.empty() && given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

Result<PageMessage> decodePageMessage(std::string_view text, std::string_view token) {
  // Parsing with exceptions off yields a discarded value on bad text. That value is not an object,
  // so the message is refused.
  const Json message = Json::parse(text, nullptr, false);
  if (!message.is_object()) return fail("page message refused: not a JSON object");
  const auto signature = message.find("token");
  if (signature == message.end() || !signature->is_string() || !sameToken(signature->get_ref<const std::string&>(), token)) {
    return fail("page message refused: not from the launcher page");
  }

  PageMessage decoded;
  // Keys are tried in the order call, drag, storage, so a message holding both call and drag is
  // treated as a call.
  if (const auto call = message.find("call"); call != message.end()) {
    const auto args = message.find("args");
    if (!call->is_string() || args == message.end() || !args->is_array()) {
      return fail("page message refused: malformed call");
    }
    decoded.kind = PageMessage::Kind::Call;
    decoded.operation = call->get<std::string>();
    decoded.args = *args;
    return decoded;
  }
  if (const auto drag = message.find("drag"); drag != message.end()) {
    // A non-string drag value compares unequal to both texts, so it is refused too.
    if (*drag != "move" && *drag != "maximise") return fail("page message refused: malformed drag");
    decoded.kind = PageMessage::Kind::Drag;
    decoded.maximise = *drag == "maximise";
    return decoded;
  }
  if (const auto storage = message.find("storage"); storage != message.end()) {
    if (!storage->is_object()) return fail("page message refused: malformed storage");
    for (const auto& [key, value] : storage->items()) {
      if (!value.is_string()) return fail("page message refused: malformed storage");
    }
    decoded.kind = PageMessage::Kind::Storage;
    decoded.storage = *storage;
    return decoded;
  }
  return fail("page message refused: unknown kind");
}

std::string encodeCallReply(const Result<Json>& result) {
  Json reply = Json::object();
  reply["ok"] = result.has_value();
  if (result) {
    reply["value"] = *result;
  } else {
    reply["error"] = result.error().message;
  }
  // The replace handler substitutes invalid UTF-8 in values or error texts instead of letting dump
  // throw.
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The Gate is shared so that detached call threads keep the bridge pointer, mutex and flag alive
// after the dispatcher is gone.
BridgeDispatcher::BridgeDispatcher(const Bridge* bridge) : gate_(std::make_shared<Gate>()) { gate_->bridge = bridge; }

void BridgeDispatcher::open() {
  {
    std::lock_guard lock(gate_->mu);
    gate_->isOpen = true;
  }
  // Every call waiting on the gate wakes now. Calls dispatched later find isOpen already set and
  // do not wait.
  gate_->opened.notify_all();
}

void BridgeDispatcher::dispatch(std::string operation, Json args, std::function<void(std::string reply)> done) {
  std::thread([gate = gate_, operation = std::move(operation), args = std::move(args), done = std::move(done)] {
    {
      std::unique_lock lock(gate->mu);
      gate->opened.wait(lock, [&] { return gate->isOpen; });
    }
    // Stays an unknown-operation error when no bridge was given.
    Result<Json> result = fail("unknown operation: {}", operation);
    try {
      if (gate->bridge) result = gate->bridge->call(operation, args);
    } catch (const std::exception& e) {
      result = fail("{}: {}", operation, e.what());
    }
    // Every error the player sees passes here, in the words the page shows.
    if (!result) logError("page", "{} failed: {}", operation, result.error().message);
    done(encodeCallReply(result));
  }).detach();
}
