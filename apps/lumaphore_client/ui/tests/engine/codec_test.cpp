// The user interface's side of the byte codec: the engine's shared codec
// cases (answers the UI decodes, arguments it writes), decoding failures and
// result envelopes.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "lumaphore/app/engine/codec.hpp"
#include "hex_bytes.hpp"

namespace lumaphore::app::engine {
namespace {

using nlohmann::json;

using testing::hex;

// Checks the byte codec in both directions and the envelope around an answer. Rows of a JSON
// fixture carry a type word, a value and its bytes: by_type turns the word into a C++ type,
// from_json builds the value, and the row goes through decode_value or ArgWriter to be compared.
// Tables written out below cover malformed answers, unusual forms that still decode, and the
// action byte that heads an envelope. Tag is an empty type that carries T as an ordinary argument,
// so that overloads can be chosen by type.
template <class T>
struct Tag {};

// Declared ahead of the overloads because records, optionals and lists call back into it for their
// parts.
template <class T>
T from_json(const json& j);

// The fallback overload: enums are looked up by name, records are filled field by field, and
// whatever is left goes to the JSON library's own conversion.
template <class T>
T from_json_impl(const json& j, Tag<T>) {
  if constexpr (boundary::BoundaryEnum<T>) {
    // The position in the name table is the enum's value, so a name found at index 3 becomes
    // static_cast<T>(3).
    const auto& names = boundary::EnumInfo<T>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == j.get<std::string>()) return static_cast<T>(i);
    // Records a failure without throwing; the default value returned next lets the remaining rows
    // run.
    ADD_FAILURE() << "no enum value " << j;
    return T{};
  } else if constexpr (boundary::BoundaryRecord<T>) {
    T r{};
    std::vector<std::string> names;
    std::stringstream ss{std::string(T::field_names)};
    // Splits at commas and drops the blanks in front of a name: "id, name" gives "id" and " name",
    // and the second is trimmed to "name".
    for (std::string n; std::getline(ss, n, ',');) names.push_back(n.substr(n.find_first_not_of(' ')));
    std::size_t i = 0;
    // A fold over the comma operator runs from left to right, so i++ pairs the first name with the
    // first field and so on. The order of field_names must therefore match that of fields(). A key
    // absent from the JSON makes at() throw.
    std::apply([&](auto&... f) { ((f = from_json<std::remove_cvref_t<decltype(f)>>(j.at(names[i++]))), ...); },
               r.fields());
    return r;
  } else {
    return j.get<T>();
  }
}
// As a non-template this overload is preferred to the templates on an equal match, so bytes are
// read from hex text and not as a JSON list.
inline Bytes from_json_impl(const json& j, Tag<Bytes>) { return hex(j.get<std::string>()); }
template <class T>
std::optional<T> from_json_impl(const json& j, Tag<std::optional<T>>) {
  // JSON null stands for the absent value; anything else is converted as the inner type.
  if (j.is_null()) return std::nullopt;
  return from_json<T>(j);
}
template <class T>
std::vector<T> from_json_impl(const json& j, Tag<std::vector<T>>) {
  std::vector<T> out;
  for (const auto& x : j) out.push_back(from_json<T>(x));
  return out;
}
template <class T>
T from_json(const json& j) {
  // Function templates can't be partially specialised, so the choice between optional, vector and
  // plain T is made by overloading on the tag.
  return from_json_impl(j, Tag<T>{});
}

json load_cases() {
  std::ifstream in(LUMAPHORE_ENGINE_FIXTURES "/codec_cases.json");
  // Reports a fixture that can't be opened in its own right, before the parse below throws on the
  // unreadable stream.
  EXPECT_TRUE(in.good());
  return json::parse(in);
}

// Runs `check<T>` for the C++ type of a type word of the fixture.
using Check = std::function<void(const json&)>;
// Op is a class template with a static run, such as DecodeAnswer. One list of type words thus
// serves both directions, and a new word in the fixture needs an entry here or the tests stop at
// it.
template <template <class> class Op>
std::map<std::string, Check> by_type() {
  using namespace boundary;
  std::map<std::string, Check> m;
  // The tag argument lets the compiler deduce T. The stored lambda captures nothing, because T is
  // fixed in its type, so it stays valid after this function returns.
  const auto add = [&]<class T>(const char* word, Tag<T>) { m[word] = [](const json& c) { Op<T>::run(c); }; };
  add("text", Tag<text>{});
  add("opt<text>", Tag<opt<text>>{});
  add("boolean", Tag<boolean>{});
  add("u16", Tag<u16>{});
  add("u32", Tag<u32>{});
  add("i32", Tag<i32>{});
  add("i64", Tag<i64>{});
  add("u64", Tag<u64>{});
  add("f64", Tag<f64>{});
  add("bytes", Tag<bytes>{});
  add("list<DeviceDto>", Tag<list<DeviceDto>>{});
  add("VideoSessionState", Tag<VideoSessionState>{});
  add("VideoRoute", Tag<VideoRoute>{});
  add("SessionConnectFailure", Tag<SessionConnectFailure>{});
  add("SignalingModeDto", Tag<SignalingModeDto>{});
  add("opt<SignalingModeDto>", Tag<opt<SignalingModeDto>>{});
  add("ConnectDto", Tag<ConnectDto>{});
  add("PairTicketDto", Tag<PairTicketDto>{});
  add("WebSignInDto", Tag<WebSignInDto>{});
  add("AppleNonceDto", Tag<AppleNonceDto>{});
  add("VideoLink", Tag<VideoLink>{});
  add("opt<VideoLatency>", Tag<opt<VideoLatency>>{});
  add("opt<VideoFrameSize>", Tag<opt<VideoFrameSize>>{});
  add("opt<VideoDisplayTiming>", Tag<opt<VideoDisplayTiming>>{});
  add("HostCursorFrame", Tag<HostCursorFrame>{});
  return m;
}

// Decodes a row's bytes as T and compares the result with the row's value through T's own
// equality.
template <class T>
struct DecodeAnswer {
  static void run(const json& c) {
    auto got = decode_value<T>(hex(c["bytes"].get<std::string>()));
    // A fatal assertion leaves just this function, which keeps value() from being called on a
    // failed result; the caller's loop goes on with the next row.
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(got.value() == from_json<T>(c["value"]));
  }
};

// The opposite direction: writes the row's value as an argument and expects exactly the row's
// bytes.
template <class T>
struct WriteArgument {
  static void run(const json& c) {
    ArgWriter w;
    using namespace boundary;
    // The argument types of the table's rows (the user interface sends no byte vectors).
    constexpr bool sent = std::is_same_v<T, text> || std::is_same_v<T, opt<text>> || std::is_same_v<T, boolean> ||
                          std::is_same_v<T, u16> || std::is_same_v<T, u32> || std::is_same_v<T, i32> ||
                          std::is_same_v<T, f64> || std::is_same_v<T, SignalingModeDto> ||
                          std::is_same_v<T, opt<SignalingModeDto>>;
    // The branch is discarded at compile time for other types, so ArgWriter needs no write
    // overload for them, and their rows return without a comparison.
    if constexpr (sent) {
      w.write(from_json<T>(c["value"]));
    } else {
      return;
    }
    EXPECT_EQ(w.bytes(), hex(c["bytes"].get<std::string>()));
  }
};

TEST(SharedCodecCases, AnswersTheEngineEncodesDecodeToTheirValues) {
  const auto cases = load_cases();
  const auto checks = by_type<DecodeAnswer>();
  // With an empty list the loop would check nothing and the test would still pass.
  ASSERT_FALSE(cases["encode"].empty());
  for (const auto& c : cases["encode"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto it = checks.find(c["type"].get<std::string>());
    ASSERT_NE(it, checks.end()) << "unknown type " << c["type"];
    it->second(c);
  }
}

TEST(SharedCodecCases, ArgumentsAreWrittenAsTheEngineReadsThem) {
  const auto cases = load_cases();
  const auto checks = by_type<WriteArgument>();
  int written = 0;
  for (const auto& c : cases["decode"]) {
    // A row that panics is not for writing, and one marked as not canonical holds bytes a writer
    // isn't expected to produce. Rows without the "canonical" key count as canonical.
    if (c.contains("panic") || c.value("canonical", true) == false) continue;
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto type = c["type"].get<std::string>();
    // Stream types are matched by prefix whatever their element type, since what is written for
    // them is a 64-bit port number and not a value of that type.
    if (type.rfind("stream<", 0) == 0) {
      ArgWriter w;
      w.write_port(c["value"].get<std::int64_t>());
      EXPECT_EQ(w.bytes(), hex(c["bytes"].get<std::string>()));
    } else {
      const auto it = checks.find(type);
      ASSERT_NE(it, checks.end()) << "unknown type " << type;
      it->second(c);
    }
    ++written;
  }
  // Guards the filter above: if it came to skip nearly all rows, the loop would pass having
  // compared next to nothing.
  EXPECT_GT(written, 10);
}

// Answers that fail to decode, and the reason's gist.
struct BadAnswer {
  const char* name;
  std::function<Result<int, std::string>(const Bytes&)> decode;
  const char* bytes;
  const char* reason;
};

// Hides T behind one signature so that decoders of different types fit in one table. The 0 for
// success carries no meaning; callers look at ok() and the error text.
template <class T>
std::function<Result<int, std::string>(const Bytes&)> decoder() {
  return [](const Bytes& b) -> Result<int, std::string> {
    auto r = decode_value<T>(b);
    if (!r.ok()) return Err(r.error());
    return 0;
  };
}

TEST(AnswerDecoding, MalformedAnswersFailTheCall) {
  using namespace boundary;
  // Numbers are little-endian and a text is its byte count followed by its bytes. "05000000 6162"
  // announces five bytes and supplies two; "ffffff7f" announces 2147483647 list items with one
  // byte behind it. In the record row the texts "x" and "123" are whole, and the number after them
  // has two bytes left.
  const BadAnswer cases[] = {
      {"session state index 6", decoder<VideoSessionState>(), "06000000", "invalid index 6 for VideoSessionState"},
      {"session state index -1", decoder<VideoSessionState>(), "ffffffff", "invalid index -1"},
      {"route index 3 inside a link", decoder<VideoLink>(), "01 03000000", "invalid index 3 for VideoRoute"},
      {"invalid utf-8", decoder<text>(), "02000000 c328", "not valid UTF-8"},
      {"overlong utf-8", decoder<text>(), "02000000 c0af", "not valid UTF-8"},
      {"surrogate", decoder<text>(), "03000000 eda080", "not valid UTF-8"},
      {"above U+10FFFF", decoder<text>(), "04000000 f4908080", "not valid UTF-8"},
      {"truncated text", decoder<text>(), "05000000 6162", "ended early"},
      {"truncated counter", decoder<u64>(), "01020304", "ended early"},
      {"truncated record", decoder<PairTicketDto>(), "01000000 78 03000000 313233 2c01", "ended early"},
      {"huge list count", decoder<list<DeviceDto>>(), "ffffff7f 00", "beyond the end"},
      {"bytes left over", decoder<VideoSessionState>(), "00000000 00", "left over"},
      {"nothing for a bool", decoder<bool>(), "", "ended early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.decode(hex(c.bytes));
    ASSERT_FALSE(r.ok());
    // The reason is matched as a part of the error, so wording around it may change without
    // breaking the table.
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
  }
}

TEST(AnswerDecoding, FullWidthCountersAndOddButValidForms) {
  // The top bit alone is 2^63, which a signed 64-bit number can't hold. The next line adds one:
  // 2^63 + 1 would be rounded off by a double, so a detour through floating point would show.
  EXPECT_EQ(decode_value<std::uint64_t>(hex("0000000000000080")).value(), 9223372036854775808ull);
  EXPECT_EQ(decode_value<std::uint64_t>(hex("0100000000000080")).value(), 9223372036854775809ull);
  EXPECT_EQ(decode_value<std::int64_t>(hex("ffffffffffffffff")).value(), -1);
  EXPECT_EQ(decode_value<std::string>(hex("ffffffff")).value(), "");  // length -1 reads as empty
  // A presence byte of 2 counts as present, just as the bool below reads 2 as true: any such byte
  // is tested against zero and not against one.
  EXPECT_EQ(decode_value<std::optional<std::string>>(hex("02 01000000 61")).value(), "a");
  EXPECT_TRUE(decode_value<bool>(hex("02")).value());
  // The length counts bytes and not characters: two syllables of three bytes give 6.
  EXPECT_EQ(decode_value<std::string>(hex("06000000 ed959cea b5ad")).value(), "한국");
  // Two zero bytes are two absent optionals, one for the shape and one for the position.
  auto cursor = decode_value<HostCursorFrame>(hex("00 00"));
  ASSERT_TRUE(cursor.ok());
  EXPECT_FALSE(cursor.value().shape.has_value());
  EXPECT_FALSE(cursor.value().position.has_value());
  EXPECT_EQ(decode_value<VideoSessionState>(hex("03000000")).value(), VideoSessionState::natTraversalFailed);
}

TEST(ResultEnvelope, ActionByteDecidesValueErrorOrPanic) {
  using Kind = EngineError::Kind;
  struct Case {
    const char* name;
    const char* bytes;
    std::function<EngineResult<std::string>(const Bytes&)> decode;
    // Holds the expected text of a success; when empty, the call must fail and kind and message
    // are compared instead.
    std::optional<std::string> value;
    Kind kind;
    std::string message;
  };
  // The second template argument is the function's error type. It decides whether an error answer
  // carries a text or is itself a decoding failure.
  const auto text_call = [](const Bytes& b) { return decode_envelope<std::string, boundary::text>(b); };
  const auto plain_call = [](const Bytes& b) { return decode_envelope<std::string, boundary::none>(b); };
  // The first byte is the action: 0 a value, 1 an error, 3 a panic. "01 03000000 626164" is thus
  // an error whose text has three bytes, "bad".
  const Case cases[] = {
      {"success", "00 02000000 6f6b", text_call, "ok", Kind::engine, ""},
      {"engine error text", "01 03000000 626164", text_call, std::nullopt, Kind::engine, "bad"},
      {"panic with its text", "03 04000000 626f6f6d", text_call, std::nullopt, Kind::panic, "boom"},
      {"panic of a function without errors", "03 01000000 78", plain_call, std::nullopt, Kind::panic, "x"},
      {"error of a function without errors", "01", plain_call, std::nullopt, Kind::decode,
       "an error answer from a function without errors"},
      {"unknown action", "05", text_call, std::nullopt, Kind::decode, "unexpected action 5 in an answer"},
      {"empty answer", "", text_call, std::nullopt, Kind::decode, "empty answer"},
      {"error text not utf-8", "01 01000000 ff", text_call, std::nullopt, Kind::decode,
       "a text in the answer is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.decode(hex(c.bytes));
    if (c.value) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value(), *c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(ResultEnvelope, ConnectRequestFailsOnlyWithItsTypedFailure) {
  for (std::int32_t i = 0; i < 5; ++i) {
    // Braces give one byte of value 1, the error action, and not a vector of that size. The resize
    // keeps it and adds four bytes, into which the index is copied in the machine's byte order; 3
    // gives 01 03 00 00 00 on a little-endian machine.
    Bytes b{1};
    b.resize(5);
    std::memcpy(b.data() + 1, &i, 4);
    auto r = decode_envelope<ConnectDto, SessionConnectFailure>(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, EngineError::Kind::connect_failure);
    EXPECT_EQ(r.error().connect_failure, static_cast<SessionConnectFailure>(i));
  }
  auto r = decode_envelope<ConnectDto, SessionConnectFailure>(hex("01 03000000"));
  EXPECT_EQ(r.error().message, "SessionConnectFailure.notRegistered");
  // Index 5 is the first one past the five checked above, so the answer counts as undecodable and
  // not as a connect failure.
  auto bad = decode_envelope<ConnectDto, SessionConnectFailure>(hex("01 05000000"));
  EXPECT_EQ(bad.error().kind, EngineError::Kind::decode);
}

TEST(Records, EqualAndHashedFieldByField) {
  DeviceDto a{"d", "n", "p", "host", true};
  DeviceDto b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(hash_value(a), hash_value(b));
  b.online = false;
  EXPECT_NE(a, b);
  // The record's hash is the exclusive or of its fields' hashes. Two fields with equal hashes
  // would cancel out, so the four texts here differ.
  const std::size_t expected = hash_value(std::string("d")) ^ hash_value(std::string("n")) ^
                               hash_value(std::string("p")) ^ hash_value(std::string("host")) ^
                               std::hash<bool>{}(true);
  EXPECT_EQ(hash_value(a), expected);
  EXPECT_EQ(to_string(VideoSessionState::natTraversalFailed), "VideoSessionState.natTraversalFailed");
  EXPECT_EQ(to_string(SessionConnectFailure::hostDenied), "SessionConnectFailure.hostDenied");
}

}  // namespace
}  // namespace lumaphore::app::engine
