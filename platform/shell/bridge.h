#pragma once
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

// The table of operations the page may call. Each call arrives as a name and a JSON array of
// arguments; arguments are decoded into the operation's parameter types before it runs, and a call
// with another number of arguments, or one that does not decode, is refused without running it.
class Bridge {
 public:
  using Invoker = std::function<Result<Json>(const Json& args)>;

  // Registers `operation`, a callable taking the decoded arguments and returning a value, void,
  // Result<T> or Result<>.
  template <typename... Params, typename Operation>
  void bind(const std::string& name, Operation operation) {
    operations_[name] = [name, operation](const Json& args) -> Result<Json> {
      if (!args.is_array() || args.size() != sizeof...(Params)) {
        return fail("{}: expected {} argument(s), got {}", name, sizeof...(Params), args.is_array() ? args.size() : 0);
      }
      std::tuple<std::decay_t<Params>...> decoded;
      try {
        decodeAll(args, decoded, std::index_sequence_for<Params...>{});
      } catch (const Json::exception& e) {
        return fail("{}: invalid argument: {}", name, e.what());
      }
      return toJsonResult([&] { return std::apply(operation, decoded); });
    };
  }

  bool has(const std::string& name) const { return operations_.count(name) != 0; }

  // Every bound name, in sorted order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : operations_) out.push_back(entry.first);
    return out;
  }

  // Runs the named operation on the calling thread; the error's text is what the page receives.
  Result<Json> call(const std::string& name, const Json& args) const {
    const auto it = operations_.find(name);
    if (it == operations_.end()) return fail("unknown operation: {}", name);
    return it->second(args);
  }

 private:
  template <typename Tuple, size_t... I>
  static void decodeAll(const Json& args, Tuple& decoded, std::index_sequence<I...>) {
    (args.at(I).get_to(std::get<I>(decoded)), ...);
  }

  template <typename Run>
  static Result<Json> toJsonResult(Run run) {
    using R = decltype(run());
    if constexpr (std::is_void_v<R>) {
      run();
      return Json(nullptr);
    } else if constexpr (requires(R r) { r.has_value(); r.error(); }) {
      auto result = run();
      if (!result) return std::unexpected(result.error());
      if constexpr (std::is_void_v<typename R::value_type>) {
        return Json(nullptr);
      } else {
        return Json(*result);
      }
    } else {
      return Json(run());
    }
  }

  std::map<std::string, Invoker> operations_;
};
