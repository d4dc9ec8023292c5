// The shared table of codec cases (tests/fixtures/codec_cases.json), run
// against the engine's encoders and decoders.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/codec.hpp"
#include "bridge/stream_sink.hpp"
#include "engine_calls.hpp"

namespace lumaphore::engine::bridge {
namespace {

using json = nlohmann::json;
using namespace boundary;

// Carries a type as a function argument, so a generic lambda can get it back with typename
// decltype(tag)::type. No T is built, so T needs no default constructor.
template <class T>
struct Tag {
  using type = T;
};

// The expansion returns from the function it stands in, so it only fits a bool function that has
// name and f in scope. The type is variadic, so one with a comma in its template arguments would
// still pass whole.
#define LUMAPHORE_FIXTURE_TYPE_(word, ...) \
  if (name == word) {                      \
    f(Tag<__VA_ARGS__>{});                 \
    return true;                           \
  }

// Types that cross in both directions.
#define LUMAPHORE_FIXTURE_BOTH_WAYS_                                \
  LUMAPHORE_FIXTURE_TYPE_("text", std::string)                      \
  LUMAPHORE_FIXTURE_TYPE_("opt<text>", std::optional<std::string>)  \
  LUMAPHORE_FIXTURE_TYPE_("boolean", bool)                          \
  LUMAPHORE_FIXTURE_TYPE_("u16", std::uint16_t)                     \
  LUMAPHORE_FIXTURE_TYPE_("u32", std::uint32_t)                     \
  LUMAPHORE_FIXTURE_TYPE_("i32", std::int32_t)                      \
  LUMAPHORE_FIXTURE_TYPE_("f64", double)                            \
  LUMAPHORE_FIXTURE_TYPE_("bytes", std::vector<std::uint8_t>)       \
  LUMAPHORE_FIXTURE_TYPE_("SignalingModeDto", SignalingModeDto)

// Calls f(Tag<T>{}) for the C++ type of a fixture type name: the types the
// engine encodes...
template <class F>
bool with_encoded_type(std::string_view name, F&& f) {
  // The names are tried in order, and one that matches nothing falls through to return false. f is
  // compiled for every type listed here, so each needs an encode and a Json<T>::from even if no
  // case uses it.
  LUMAPHORE_FIXTURE_BOTH_WAYS_
  LUMAPHORE_FIXTURE_TYPE_("i64", std::int64_t)
  LUMAPHORE_FIXTURE_TYPE_("u64", std::uint64_t)
  LUMAPHORE_FIXTURE_TYPE_("list<DeviceDto>", std::vector<DeviceDto>)
  LUMAPHORE_FIXTURE_TYPE_("VideoSessionState", VideoSessionState)
  LUMAPHORE_FIXTURE_TYPE_("VideoRoute", VideoRoute)
  LUMAPHORE_FIXTURE_TYPE_("SessionConnectFailure", SessionConnectFailure)
  LUMAPHORE_FIXTURE_TYPE_("ConnectDto", ConnectDto)
  LUMAPHORE_FIXTURE_TYPE_("PairTicketDto", PairTicketDto)
  LUMAPHORE_FIXTURE_TYPE_("WebSignInDto", WebSignInDto)
  LUMAPHORE_FIXTURE_TYPE_("AppleNonceDto", AppleNonceDto)
  LUMAPHORE_FIXTURE_TYPE_("VideoLink", VideoLink)
  LUMAPHORE_FIXTURE_TYPE_("opt<VideoLatency>", std::optional<VideoLatency>)
  LUMAPHORE_FIXTURE_TYPE_("opt<VideoFrameSize>", std::optional<VideoFrameSize>)
  LUMAPHORE_FIXTURE_TYPE_("opt<VideoDisplayTiming>", std::optional<VideoDisplayTiming>)
  LUMAPHORE_FIXTURE_TYPE_("HostCursorFrame", HostCursorFrame)
  return false;
}

// ...and the argument types it decodes.
template <class F>
bool with_decoded_type(std::string_view name, F&& f) {
  // Here every type needs a decode and a Json<T>::to instead. The stream types are listed on this
  // side only, as their Json has no from.
  LUMAPHORE_FIXTURE_BOTH_WAYS_
  LUMAPHORE_FIXTURE_TYPE_("opt<SignalingModeDto>", std::optional<SignalingModeDto>)
  LUMAPHORE_FIXTURE_TYPE_("stream<text>", StreamSink<std::string>)
  LUMAPHORE_FIXTURE_TYPE_("stream<HostCursorFrame>", StreamSink<HostCursorFrame>)
  return false;
}
#undef LUMAPHORE_FIXTURE_BOTH_WAYS_
#undef LUMAPHORE_FIXTURE_TYPE_

// Splits at commas and drops leading spaces: "a, b" gives "a" and "b". Empty input gives no names,
// and a comma at the very end adds no empty one.
std::vector<std::string> split_names(std::string_view names) {
  std::vector<std::string> out;
  while (!names.empty()) {
    const auto comma = names.find(',');
    // Without a comma, find returns npos and substr takes all that is left.
    auto name = names.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    out.emplace_back(name);
    names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
  }
  return out;
}

// Declared but not defined, so using a type without a specialization below stops the build.
template <class T>
struct Json;

// Picks the specialization when instantiated, so containers can convert element types whose Json
// is specialized further down.
template <class T>
T from_json(const json& j) {
  return Json<T>::from(j);
}
template <class T>
json to_json(const T& v) {
  return Json<T>::to(v);
}

// Also covers bool, which counts as arithmetic.
template <class T>
  requires std::is_arithmetic_v<T>
struct Json<T> {
  static T from(const json& j) { return j.get<T>(); }
  static json to(T v) { return v; }
};
template <>
struct Json<std::string> {
  static std::string from(const json& j) { return j.get<std::string>(); }
  static json to(const std::string& v) { return v; }
};
// Bytes are written as a hex string in the fixture. This full specialization wins over the general
// vector one, which would expect a JSON array.
template <>
struct Json<std::vector<std::uint8_t>> {
  static std::vector<std::uint8_t> from(const json& j) { return testing::hex_bytes(j.get<std::string>()); }
  static json to(const std::vector<std::uint8_t>& v) { return testing::to_hex(v); }
};
// An absent value is null in the JSON, in both directions.
template <class T>
struct Json<std::optional<T>> {
  static std::optional<T> from(const json& j) {
    if (j.is_null()) return std::nullopt;
    return from_json<T>(j);
  }
  static json to(const std::optional<T>& v) { return v ? to_json(*v) : json(nullptr); }
};
template <class T>
struct Json<std::vector<T>> {
  static std::vector<T> from(const json& j) {
    std::vector<T> out;
    for (const auto& item : j) out.push_back(from_json<T>(item));
    return out;
  }
};
// The JSON holds the enumerator's name. Its position in names is taken as the enum's value, so
// names must follow the enumerators' numbering from 0 without gaps.
template <BoundaryEnum E>
struct Json<E> {
  static E from(const json& j) {
    const auto name = j.get<std::string>();
    const auto& names = EnumInfo<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return static_cast<E>(i);
    // Leaves the test body as an exception, so a misspelt name fails the test instead of encoding
    // some other value.
    throw std::invalid_argument("unknown enum value " + name);
  }
  static json to(E v) { return std::string(EnumInfo<E>::names.at(static_cast<std::size_t>(v))); }
};
// Fills a record by field name. The names in field_names must stand in the same order as the
// references from fields(), since the two are paired by position alone.
template <BoundaryRecord R>
struct Json<R> {
  static R from(const json& j) {
    R r;
    const auto names = split_names(R::field_names);
    std::size_t i = 0;
    // The comma fold runs left to right, so i++ gives the first field the first name, the second
    // field the second, and so on. A key missing from the JSON makes j.at throw.
    std::apply([&](auto&... field) { ((field = from_json<std::remove_cvref_t<decltype(field)>>(j.at(names.at(i++)))), ...); },
               r.fields());
    // Catches the opposite mistake, a key in the fixture that the record has no field for.
    EXPECT_EQ(j.size(), names.size()) << "fields of " << j.dump();
    return r;
  }
};
// A sink has no content to compare, so its port number stands for it.
template <class T>
struct Json<StreamSink<T>> {
  static json to(const StreamSink<T>& s) { return s.port(); }
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed open,
// parse throws on the unreadable stream.
json load_cases() {
  std::ifstream in(std::string(LUMAPHORE_ENGINE_FIXTURES) + "/codec_cases.json");
  EXPECT_TRUE(in.good());
  return json::parse(in);
}

TEST(CodecFixture, EngineEncodesEveryValueToTheExactBytes) {
  // auto copies the array, which must outlive the temporary document it comes from.
  const auto cases = load_cases().at("encode");
  // An empty table would otherwise pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto name = c.at("name").get<std::string>();
    const auto type = c.at("type").get<std::string>();
    const bool known = with_encoded_type(type, [&](auto tag) {
      using T = typename decltype(tag)::type;
      Writer w;
      encode(w, from_json<T>(c.at("value")));
      const std::vector<std::uint8_t> got(w.data(), w.data() + w.size());
      // Both sides are compared as hex text, so a mismatch prints readably.
      EXPECT_EQ(testing::to_hex(got), testing::to_hex(testing::hex_bytes(c.at("bytes").get<std::string>()))) << name;
    });
    // False means that the fixture uses a type name not listed in with_encoded_type.
    EXPECT_TRUE(known) << type;
  }
}

TEST(CodecFixture, EngineDecodesEveryArgumentOrPanics) {
  const auto cases = load_cases().at("decode");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto name = c.at("name").get<std::string>();
    const auto type = c.at("type").get<std::string>();
    const auto bytes = testing::hex_bytes(c.at("bytes").get<std::string>());
    const bool known = with_decoded_type(type, [&](auto tag) {
      using T = typename decltype(tag)::type;
      // The buffer size and the data length are the same here; the last test makes them differ.
      Reader r(bytes.data(), bytes.size(), bytes.size());
      try {
        auto value = decode<T>(r);
        // Inside the try, so a panic from finish counts as the case's outcome just like one from
        // decode.
        r.finish();
        // ASSERT returns from the lambda only, so the remaining cases still run.
        ASSERT_TRUE(c.contains("value")) << name << ": decoded, a panic was expected";
        EXPECT_EQ(to_json(value), c.at("value")) << name;
      } catch (const Panic& p) {
        ASSERT_TRUE(c.contains("panic")) << name << ": unexpected panic " << p.what();
        // A panic entry that is not a string asks only that some panic happens, whatever its text.
        if (c.at("panic").is_string()) {
          EXPECT_EQ(std::string(p.what()), c.at("panic").get<std::string>()) << name;
        }
      }
    });
    EXPECT_TRUE(known) << type;
  }
}

TEST(CodecFixture, ReaderNeverReadsPastTheAllocatedBuffer) {
  // Data length larger than the buffer: the read stops at the buffer's end.
  const std::vector<std::uint8_t> bytes{1, 2};
  Reader r(bytes.data(), bytes.size(), 8);
  EXPECT_THROW((void)decode<std::uint32_t>(r), Panic);
  // The refused four-byte read consumed neither of the two bytes.
  EXPECT_EQ(r.position(), 0u);
}

}  // namespace
}  // namespace lumaphore::engine::bridge
