// A command: its name, where it runs, and a handler bound to its argument readers. `bind` reads
// the JSON arguments in order, stops at the first bad one, supplies the shared states a handler
// names by type, and turns the handler's Result into the answer.
#pragma once

#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "commands/context.hpp"
#include "json/args.hpp"
#include "json/into_ordered.hpp"

namespace vm {

enum class RunsOn { main_thread, runtime };

// Answers keep the key order their records fix (preferences, version files); row objects come in
// already sorted, so an ordered object carries both.
struct Reply {
  enum class Kind { value, handler_error, argument_error, not_found };
  Kind kind;
  nlohmann::ordered_json body;  // the value, or the error text as a JSON string

  static Reply value(nlohmann::ordered_json v) { return {Kind::value, std::move(v)}; }
  static Reply error(Kind kind, std::string text) { return {kind, std::move(text)}; }
};

using Handler = std::function<Reply(const Context&, std::string_view command, const nlohmann::json& args)>;

struct Command {
  std::string_view name;
  RunsOn runs;
  Handler handler;
};

namespace detail {

template <typename F>
struct signature;
template <typename R, typename... P>
struct signature<R (*)(P...)> {
  using result = R;
  using params = std::tuple<P...>;
};

template <typename T>
inline constexpr bool is_optional = false;
template <typename T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <typename T>
nlohmann::ordered_json to_answer(T&& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullopt_t>) {
    return nullptr;
  } else if constexpr (is_optional<U>) {
    return value ? to_answer(*std::forward<T>(value)) : nlohmann::ordered_json(nullptr);
  } else if constexpr (std::is_same_v<U, nlohmann::json> && !std::is_lvalue_reference_v<T>) {
    return into_ordered(std::move(value));
  } else {
    return nlohmann::ordered_json(std::forward<T>(value));
  }
}

template <typename R>
Reply answer(R&& result) {
  if (!result) return Reply::error(Reply::Kind::handler_error, result.error());
  if constexpr (std::is_same_v<std::remove_cvref_t<R>, Result<void>>)
    return Reply::value(nullptr);
  else
    return Reply::value(to_answer(std::forward<R>(result).value()));
}

template <typename T>
std::optional<Reply> read_arg(const Arg<T>& arg, std::string_view command, const nlohmann::json& args,
                              std::optional<T>& out) {
  const auto fail_with = [&](const std::string& reason) {
    return Reply::error(Reply::Kind::argument_error,
                        fmt::format("invalid args `{}` for command `{}`: {}", arg.key, command, reason));
  };
  const nlohmann::json* value = nullptr;
  if (args.is_object()) {
    const auto it = args.find(arg.key);
    if (it != args.end()) value = &*it;
  }
  if (!value) {
    if (arg.optional) {
      out.emplace();
      return std::nullopt;
    }
    return fail_with(fmt::format("command {} missing required key {}", command, arg.key));
  }
  auto r = arg.read(*value);
  if (!r) return fail_with(r.error());
  out.emplace(std::move(*r));
  return std::nullopt;
}

}  // namespace detail

// Binds `F` (a function whose leading parameters are states or services from the Context and
// whose other parameters match `args` in order) to its argument readers.
template <auto F, typename... T>
Handler bind(Arg<T>... args) {
  using Sig = detail::signature<decltype(F)>;
  using Params = typename Sig::params;
  constexpr size_t total = std::tuple_size_v<Params>;
  constexpr size_t n_args = sizeof...(T);
  static_assert(total >= n_args, "more argument readers than handler parameters");
  constexpr size_t n_states = total - n_args;

  return [args...](const Context& ctx, std::string_view command, const nlohmann::json& json_args) -> Reply {
    std::tuple<std::optional<T>...> values;
    std::optional<Reply> error;
    // Read in order; the first refusal wins and the rest are not read.
    [&]<size_t... I>(std::index_sequence<I...>) {
      (void)((!(error = detail::read_arg(std::get<I>(std::tie(args...)), command, json_args,
                                         std::get<I>(values)))) &&
             ...);
    }
    (std::index_sequence_for<T...>{});
    if (error) return *error;

    return [&]<size_t... S, size_t... A>(std::index_sequence<S...>, std::index_sequence<A...>) {
      return detail::answer(F(ctx.get<std::remove_reference_t<std::tuple_element_t<S, Params>>>()...,
                              std::move(*std::get<A>(values))...));
    }
    (std::make_index_sequence<n_states>{}, std::index_sequence_for<T...>{});
  };
}

}  // namespace vm
