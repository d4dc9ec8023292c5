/*
 * Pins the table of bridge functions to fixed expectations: the number of rows per call mode,
 * unique ids and names, sample rows, enum texts and the content hash. The C++ signatures derived
 * from the table are checked by static_assert, so a mismatch there stops the build, while the rest
 * fails at run time. Some rows are covered from both sides: row 41 has its argument names compared
 * in a test and its argument types at compile time.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "bridge/api.hpp"
#include "lumaphore/engine/boundary.hpp"

namespace lumaphore::engine::boundary {
namespace {

TEST(FunctionTable, HoldsFiftyFourRowsWithUniqueIdsAndNames) {
  std::set<std::int32_t> ids;
  std::set<std::string_view> names;
  int sync = 0, async = 0, pool = 0;
  for (const auto& f : kFunctions) {
    // insert reports false in second when the value is already there, which is how a duplicate
    // shows.
    EXPECT_TRUE(ids.insert(f.id).second) << f.id;
    EXPECT_TRUE(names.insert(f.name).second) << f.name;
    EXPECT_LE(f.id, kMaxFunctionId);
    sync += f.mode == CallMode::SYNC;
    async += f.mode == CallMode::ASYNC;
    pool += f.mode == CallMode::POOL;
  }
  // 21 + 29 + 4 is 54, so the three modes account for all rows.
  EXPECT_EQ(ids.size(), 54u);
  EXPECT_EQ(sync, 21);
  EXPECT_EQ(async, 29);
  EXPECT_EQ(pool, 4);
  // Ids have gaps, which is why 57 is in use with only 54 rows. Looking up a gap gives a null
  // pointer.
  for (std::int32_t missing : {0, 25, 45, 46}) EXPECT_EQ(find_function(missing), nullptr) << missing;
}

TEST(FunctionTable, RowsCarryIdNameModeAndArguments) {
  struct Case {
    std::int32_t id;
    std::string_view name;
    CallMode mode;
    std::string_view args;
  } cases[] = {
      {1, "apple_nonce", CallMode::SYNC, ""},
      {8, "init_app", CallMode::POOL, ""},
      {6, "host_cursor_stream", CallMode::POOL, "sink"},
      {32, "send_key_event", CallMode::ASYNC, "usb_hid_usage,down,modifiers"},
      {41, "start_video_session", CallMode::ASYNC, "media_addr,signaling_mode,coordinator_url,peer_device_id,session_key"},
      {52, "video_frames_received", CallMode::SYNC, ""},
      {57, "web_sign_in_start", CallMode::SYNC, "coordinator_url"},
  };
  for (const auto& c : cases) {
    const auto* f = find_function(c.id);
    // Stops before the null pointer would be dereferenced below.
    ASSERT_NE(f, nullptr) << c.id;
    EXPECT_EQ(f->name, c.name);
    EXPECT_EQ(f->mode, c.mode);
    EXPECT_EQ(f->arg_names, c.args);
  }
  EXPECT_EQ(LUMAPHORE_FN_send_viewport, 36);
}

// The C++ signatures generated from the table.
static_assert(std::is_same_v<Function<33>::Args, std::tuple<text, f64, f64, text, i32, i32>>);
// In the same order as the argument names of row 41 above.
static_assert(std::is_same_v<Function<41>::Args,
                             std::tuple<opt<text>, opt<SignalingModeDto>, opt<text>, opt<text>, opt<text>>>);
static_assert(std::is_same_v<Function<27>::Error, SessionConnectFailure>);
static_assert(std::is_same_v<Function<14>::Ok, list<DeviceDto>>);
// A function with an error type returns a Result; one without, like the next, returns its plain
// value.
static_assert(std::is_same_v<decltype(&api::send_key_event), Result<void, std::string> (*)(u32, bool, u32)>);
static_assert(std::is_same_v<decltype(&api::video_frames_received), std::uint64_t (*)()>);
// The sink is passed by value, so the function gets its own copy.
static_assert(std::is_same_v<decltype(&api::host_cursor_stream), void (*)(bridge::StreamSink<HostCursorFrame>)>);
static_assert(std::is_same_v<decltype(&api::request_session_connect),
                             Result<ConnectDto, SessionConnectFailure> (*)(std::string, std::optional<std::string>)>);

TEST(BoundaryEnums, TextFormAndIndexRange) {
  EXPECT_EQ(enum_text(SessionConnectFailure::hostTimeout), "SessionConnectFailure.hostTimeout");
  EXPECT_EQ(enum_text(VideoSessionState::natTraversalFailed), "VideoSessionState.natTraversalFailed");
  EXPECT_EQ(enum_from_index<VideoSessionState>(3), VideoSessionState::natTraversalFailed);
  // Out-of-range indexes, negative ones included, give nullopt instead of an invalid enumerator.
  EXPECT_EQ(enum_from_index<VideoSessionState>(6), std::nullopt);
  EXPECT_EQ(enum_from_index<SignalingModeDto>(-1), std::nullopt);
  EXPECT_EQ(enum_from_index<VideoRoute>(2), VideoRoute::relay);
}

TEST(ContentHash, IsTheFixedNumber) {
  EXPECT_EQ(engine_content_hash(), 2128643580);
  // The same number in hex: 0x7EE085FC is 2128643580.
  EXPECT_EQ(engine_content_hash(), 0x7EE085FC);
}

}  // namespace
}  // namespace lumaphore::engine::boundary
