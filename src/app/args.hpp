// Argument decoding for the application's commands. Arguments are read from
// the JSON payload by camelCase key, one at a time in the handler's order;
// the first one that fails ends the call with the framework's
// invalid-argument rejection naming the command and the key.
#pragma once

#include <array>
#include <cstdint>
#include <tuple>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "framework/headers.hpp"
#include "framework/invocation.hpp"

namespace app {

class Args {
 public:
  explicit Args(const framework::Invocation& call) : call_(call) {}

  // Each read answers the value or the rejection text. An optional argument
  // is absent when its key is missing or null.
  template <class T>
  base::Result<T> get(std::string_view key) const;
  template <class T>
  base::Result<std::optional<T>> optional(std::string_view key) const;

 private:
  base::Result<const nlohmann::json*> find(std::string_view key, bool optional) const;
  std::string invalid(std::string_view key, std::string_view reason) const;
  const framework::Invocation& call_;

  template <class T>
  friend struct Decoder;
};

// Supported targets: std::string, bool, std::uint32_t, std::uint64_t,
// double, std::vector<std::string>, std::vector<std::uint64_t>,
// nlohmann::json (any value).
template <class T>
struct Decoder {
  static std::optional<T> decode(const nlohmann::json& value, std::string& reason);
};

template <class T>
base::Result<T> Args::get(std::string_view key) const {
  auto found = find(key, false);
  if (!found) return base::fail(found.error());
  std::string reason;
  auto value = Decoder<T>::decode(**found, reason);
  if (!value) return base::fail(invalid(key, reason));
  return std::move(*value);
}

template <class T>
base::Result<std::optional<T>> Args::optional(std::string_view key) const {
  auto found = find(key, true);
  if (!found) return base::fail(found.error());
  if (*found == nullptr) return std::optional<T>{};
  std::string reason;
  auto value = Decoder<T>::decode(**found, reason);
  if (!value) return base::fail(invalid(key, reason));
  return std::optional<T>(std::move(*value));
}

// Marks an optional argument in decode().
template <class T>
struct Opt {};

namespace detail {
template <class T>
struct ArgSpec {
  using type = T;
  static base::Result<T> read(const Args& args, std::string_view key) { return args.get<T>(key); }
};
template <class T>
struct ArgSpec<Opt<T>> {
  using type = std::optional<T>;
  static base::Result<std::optional<T>> read(const Args& args, std::string_view key) {
    return args.optional<T>(key);
  }
};
}  // namespace detail

// Decodes the payload arguments in order; the first failure's text, or
// all values: decode<std::string, Opt<std::string>>(call, {"kind", "snapshot"}).
template <class... Specs>
base::Result<std::tuple<typename detail::ArgSpec<Specs>::type...>> decode(
    const framework::Invocation& call, const std::array<std::string_view, sizeof...(Specs)>& keys) {
  Args args(call);
  std::tuple<std::optional<typename detail::ArgSpec<Specs>::type>...> values;
  std::string error;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto step = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
      if (!error.empty()) return;
      using Wanted = std::tuple_element_t<N, std::tuple<Specs...>>;
      auto value = detail::ArgSpec<Wanted>::read(args, keys[N]);
      if (value) std::get<N>(values) = std::move(*value);
      else error = std::move(value.error());
    };
    (step(std::integral_constant<std::size_t, I>{}), ...);
  }(std::index_sequence_for<Specs...>{});
  if (!error.empty()) return base::fail(std::move(error));
  return std::apply([](auto&... v) { return std::tuple<typename detail::ArgSpec<Specs>::type...>(std::move(*v)...); },
                    values);
}

// A request header of the call (JSON or raw body alike), by the rule of
// framework::header.
inline std::optional<std::string> header(const framework::Invocation& call, std::string_view name) {
  return framework::header(call.headers, name);
}

}  // namespace app
