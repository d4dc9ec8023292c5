/*
 * Checks the observable values, providers and streams that carry state to listeners. Providers are
 * constants at namespace scope that describe how to make a state, while the state itself lives in
 * a ProviderContainer. Their factories can't capture a test's locals, so they reach them through
 * global pointers, which a test must set before the first get() that runs the factory and clears
 * at its end.
 */
#include <gtest/gtest.h>

#include "lumaphore/toolkit/fake_scheduler.hpp"
#include "lumaphore/toolkit/providers.hpp"

namespace lumaphore::toolkit {
namespace {

using namespace std::chrono_literals;

TEST(Observable, NotifiesOnChangeOnlyAndStopsWithItsSubscription) {
  Observable<int> value(1);
  std::vector<int> seen;
  auto sub = value.observe([&](const int& v) { seen.push_back(v); });
  // Setting the value it already holds notifies nobody, so 1 is missing from the list below.
  value.set(1);
  value.set(2);
  value.set(3);
  sub.reset();
  value.set(4);
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
  EXPECT_EQ(value.listener_count(), 0u);
}

TEST(Observable, ListenerMayRemoveAnotherDuringNotification) {
  Observable<int> value(0);
  int second_calls = 0;
  Subscription second;
  // Listeners run in the order they were added: the first one ends the second's subscription
  // before its turn, and the second must not be called even in the round already under way.
  auto first = value.listen([&] { second.reset(); });
  second = value.listen([&] { ++second_calls; });
  value.set(1);
  EXPECT_EQ(second_calls, 0);
}

const StateProvider<std::string> kUrl{[](ProviderContainer&) { return std::string("https://example.invalid"); }};
// Without a factory the state starts as a value-initialised bool, false.
const StateProvider<bool> kFlag{};

TEST(Providers, StateIsPerContainerAndCreatedOnFirstUse) {
  ProviderContainer a;
  ProviderContainer b;
  // contains() only asks; the state is created by the get() that follows.
  EXPECT_FALSE(a.contains(kUrl));
  a.get(kUrl).set("changed");
  EXPECT_EQ(a.get(kUrl).value(), "changed");
  EXPECT_EQ(b.get(kUrl).value(), "https://example.invalid");
  EXPECT_FALSE(b.get(kFlag).value());
}

// A computation the test completes by hand.
struct Pending {
  // One promise per computation, in the order they were started, so promises[n] completes the
  // computation numbered n from 0.
  std::vector<std::shared_ptr<Promise<Result<int, std::string>>>> promises;
  Future<Result<int, std::string>> next() {
    promises.push_back(std::make_shared<Promise<Result<int, std::string>>>());
    return promises.back()->future();
  }
};
Pending* g_pending = nullptr;
const FutureProvider<int> kCount{[](ProviderContainer&) { return g_pending->next(); }};

TEST(Providers, FutureProviderShowsLoadingThenDataAndDropsOutdatedResults) {
  Pending pending;
  g_pending = &pending;
  ProviderContainer container;
  auto& node = container.get(kCount);
  int notified = 0;
  auto sub = node.listen([&] { ++notified; });
  // get() has already started the computation, so promises[0] exists from here on.
  EXPECT_TRUE(node.state().is_loading());
  pending.promises[0]->complete(1);
  ASSERT_TRUE(node.state().has_data());
  EXPECT_EQ(*node.state().data, 1);

  node.invalidate();  // recompute: loading again
  EXPECT_TRUE(node.state().is_loading());
  node.invalidate();  // a newer computation while the older one runs
  ASSERT_EQ(pending.promises.size(), 3u);
  // The newest computation finishes first. The late 2 must neither replace the 3 nor notify, or
  // the count at the end would be 7.
  pending.promises[2]->complete(3);
  pending.promises[1]->complete(2);  // outdated: dropped
  ASSERT_TRUE(node.state().has_data());
  EXPECT_EQ(*node.state().data, 3);

  node.invalidate();
  pending.promises[3]->complete(Err(std::string("offline")));
  ASSERT_TRUE(node.state().has_error());
  EXPECT_EQ(*node.state().error, "offline");
  EXPECT_EQ(notified, 6);  // data, loading, loading, data, loading, error
  g_pending = nullptr;
}

TEST(Providers, ResultArrivingAfterTheContainerIsGoneIsDropped) {
  Pending pending;
  g_pending = &pending;
  { ProviderContainer container; container.get(kCount); }
  // The promise outlives the node that waited for it, so its completion must not reach into the
  // destroyed container.
  pending.promises[0]->complete(1);  // nothing to crash on
  g_pending = nullptr;
}

StreamController<std::string>* g_layouts = nullptr;
const StreamProvider<std::string> kLayoutStream{[](ProviderContainer&) { return g_layouts->stream(); }};
// The first function computes the value, the second names what it depends on; a change in one of
// those computes it again. Until the stream has delivered an item the value is "english".
const DerivedProvider<std::string> kActiveLayout{
    [](ProviderContainer& c) {
      const auto& s = c.get(kLayoutStream).state();
      return s.has_data() ? *s.data : std::string("english");
    },
    [](ProviderContainer& c) { return std::vector<Listenable*>{&c.get(kLayoutStream)}; }};

TEST(Providers, StreamAndDerivedProvidersFollowTheNewestItem) {
  // Declared before the container, so the stream's controller is destroyed after the nodes that
  // listen to it.
  StreamController<std::string> layouts;
  g_layouts = &layouts;
  ProviderContainer container;
  auto& active = container.get(kActiveLayout);
  EXPECT_EQ(active.value(), "english");
  std::vector<std::string> seen;
  auto sub = active.listen([&] { seen.push_back(active.value()); });
  layouts.add("korean");
  layouts.add("korean");
  layouts.add("english");
  // The second "korean" changes the stream's state but not the derived value, so listeners hear
  // two changes for three items.
  EXPECT_EQ(seen, (std::vector<std::string>{"korean", "english"}));
  layouts.add_error("session ended");
  EXPECT_TRUE(container.get(kLayoutStream).state().has_error());
  // The error leaves the derived value at "english", so it adds nothing to the list, which still
  // has two entries below.
  EXPECT_EQ(active.value(), "english");
  layouts.add("korean");  // after the end: nothing
  EXPECT_EQ(seen.size(), 2u);
  g_layouts = nullptr;
}

TEST(Streams, ListenersHearItemsErrorAndEnd) {
  StreamController<int> controller;
  std::vector<int> items;
  int done = 0;
  // The empty second argument is the error callback; the third runs at the end of the stream.
  auto sub = controller.stream().listen([&](const int& v) { items.push_back(v); }, {}, [&] { ++done; });
  controller.add(1);
  controller.add(2);
  controller.close();
  controller.add(3);
  EXPECT_EQ(items, (std::vector<int>{1, 2}));
  EXPECT_EQ(done, 1);
  int late_done = 0;
  // Listening to a stream that has already ended reports the end during the call itself, so a late
  // listener doesn't wait for ever.
  auto late = controller.stream().listen([](const int&) {}, {}, [&] { ++late_done; });
  EXPECT_EQ(late_done, 1);
}

}  // namespace
}  // namespace lumaphore::toolkit
