#include "app/dispatch.h"

#include <concepts>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/app.h"
#include "logging/log.h"

namespace velto::app {
namespace {

using shell::CallReply;
using SettingsChangeArg = SettingsChange;
using TextListArg = settings::TextList;

template <class T>
std::optional<T> DecodeArg(const Json& v);

template <>
std::optional<std::string> DecodeArg<std::string>(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

template <>
std::optional<bool> DecodeArg<bool>(const Json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

template <>
std::optional<int> DecodeArg<int>(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
      return static_cast<int>(u);
    }
    auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(i);
  }
  if (v.is_number_float()) {  // whole numbers written as 90.0
    double d = v.get<double>();
    if (d != static_cast<double>(static_cast<long long>(d)) || d < std::numeric_limits<int>::min() ||
        d > std::numeric_limits<int>::max()) {
      return std::nullopt;
    }
    return static_cast<int>(d);
  }
  return std::nullopt;
}

// A list of texts; null stays a list that holds no value, apart from [].
template <>
std::optional<TextListArg> DecodeArg<TextListArg>(const Json& v) {
  if (v.is_null()) return TextListArg::Null();
  if (!v.is_array()) return std::nullopt;
  TextListArg out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Some keys of the settings record: an object whose every key known to the record has a value
// of its type (null included); a wrong type for any key rejects the call.
template <>
std::optional<SettingsChangeArg> DecodeArg<SettingsChangeArg>(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  settings::Settings scratch = settings::ZeroSettings();
  if (!settings::DecodeSettingsJson(v, scratch)) return std::nullopt;
  return SettingsChange{v};
}

template <class T>
Json ToJsonValue(const T& v);

template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};

template <class T>
Json ToJsonValue(const T& v) {
  if constexpr (requires { ToJson(v); }) {
    return ToJson(v);  // the record's own encoding (found by argument-dependent lookup)
  } else if constexpr (IsPair<T>::value) {
    return Json::array({ToJsonValue(v.first), ToJsonValue(v.second)});
  } else if constexpr (IsOptional<T>::value) {
    return v ? ToJsonValue(*v) : Json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(ToJsonValue(e));
    return out;
  } else if constexpr (IsTextMap<T>::value) {
    Json out = Json::object();
    for (const auto& [k, e] : v) out[k] = ToJsonValue(e);
    return out;
  } else {
    return Json(v);
  }
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

template <class R>
CallReply EncodeResult(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (IsResult<T>::value) {
    if (!r) return CallReply::Reject(r.error().message());
    if constexpr (std::is_void_v<typename T::value_type>) {
      return CallReply::Value(nullptr);
    } else {
      return CallReply::Value(ToJsonValue(*r));
    }
  } else {
    return CallReply::Value(ToJsonValue(r));
  }
}

template <class F>
CallReply Invoke(F&& f) {
  using R = decltype(f());
  if constexpr (std::is_void_v<R>) {
    f();
    return CallReply::Value(nullptr);
  } else {
    return EncodeResult(f());
  }
}

std::optional<CallReply> CheckArity(std::string_view name, const Json& args, std::size_t n) {
  std::size_t got = args.is_array() ? args.size() : 0;
  if (got == n) return std::nullopt;
  return CallReply::Reject(std::string(name) + ": expected " + std::to_string(n) +
                           " argument(s), got " + std::to_string(got));
}

CallReply BadArgument(std::string_view name, int index) {
  return CallReply::Reject(std::string(name) + ": argument " + std::to_string(index + 1) +
                           " has the wrong type");
}

CallReply NotAvailable(std::string_view name) {
  return CallReply::Reject(std::string(name) + ": not available yet");
}

CallReply EntryOnly(std::string_view name) {
  return CallReply::Reject(std::string(name) + ": not callable from pages");
}

CallReply UnknownOperation(std::uint32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", id);
  return CallReply::Reject(std::string("unknown operation ") + buf);
}

#include "app/operations_dispatch.inc"

}  // namespace

shell::CallReply DispatchCall(App& app, std::uint32_t id, const Json& args) {
  return DispatchOperation(app, id, args);
}

std::vector<std::string_view> BoundOperations() { return BoundOperationNames<App>(); }

const OperationInfo* FindOperation(std::uint32_t id) {
  for (const auto& op : kOperations) {
    if (op.id == id) return &op;
  }
  return nullptr;
}

shell::CallReply App::Dispatch(std::uint32_t id, const Json& args) { return DispatchCall(*this, id, args); }

}  // namespace velto::app
