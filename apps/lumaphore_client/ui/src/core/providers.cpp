/*
 * Defines the shared providers that the screens read and listen to, with their starting values.
 * Sign-in state and e-mail come from stored-account reads, whose engine results are turned into
 * provider outcomes with a text error. Connection and video state are plain values set from
 * elsewhere, and the active input layout is derived from the engine's stream.
 */
#include "lumaphore/app/core/providers/auth_providers.hpp"
#include "lumaphore/app/core/providers/ime_providers.hpp"
#include "lumaphore/app/core/providers/session_providers.hpp"
#include "lumaphore/app/core/providers/video_providers.hpp"

#include <memory>

#include "lumaphore/app/core/coordinator_config.hpp"
#include "lumaphore/app/core/host_addrs.hpp"
#include "lumaphore/app/core/stored_account.hpp"
#include "lumaphore/app/engine/api/identity.hpp"
#include "lumaphore/app/engine/api/input.hpp"

namespace lumaphore::app {

namespace {
// An engine answer as a provider's outcome; abandoned with the answer's wait.
template <class T>
toolkit::Future<Result<T, std::string>> outcome(const toolkit::Future<engine::EngineResult<T>>& pending) {
  // The callback shares ownership of the promise, which keeps it alive after this function returns
  // until the answer comes.
  auto promise = std::make_shared<toolkit::Promise<Result<T, std::string>>>();
  auto future = promise->future();
  pending.then([promise](const engine::EngineResult<T>& r) {
    if (r.ok()) {
      promise->complete(Result<T, std::string>(r.value()));
    } else {
      // The engine's error becomes plain text here; for the sign-in check, AppShell shows that
      // text on its failure page.
      promise->complete(Result<T, std::string>(Err(engine::to_string(r.error()))));
    }
  });
  return future;
}
}  // namespace

const toolkit::StateProvider<std::string> coordinatorUrlProvider{
    [](toolkit::ProviderContainer&) { return coordinatorUrl(); }};

const toolkit::FutureProvider<bool> authLoggedInProvider{[](toolkit::ProviderContainer&) {
  // The address is read from coordinatorUrl() when the provider runs, not from
  // coordinatorUrlProvider, so a changed address takes effect only when the check is run again.
  return outcome(readLoggedIn(coordinatorUrl()));
}};

const toolkit::FutureProvider<std::optional<std::string>> authEmailProvider{[](toolkit::ProviderContainer&) {
  return outcome(readStoredEmail(coordinatorUrl()));
}};

// Starts empty, apart from the connected flag below, which alone decides between the devices
// screen and the viewer in AppShell.
const toolkit::StateProvider<std::optional<engine::ConnectDto>> sessionConnectProvider{
    [](toolkit::ProviderContainer&) { return std::optional<engine::ConnectDto>(); }};
const toolkit::StateProvider<bool> sessionConnectedProvider{[](toolkit::ProviderContainer&) { return false; }};
const toolkit::StateProvider<std::string> hostAddrProvider{
    [](toolkit::ProviderContainer&) { return std::string(kDefaultHostControlAddr); }};

const toolkit::StateProvider<VideoStreamStatus> videoStreamStatusProvider{
    [](toolkit::ProviderContainer&) { return VideoStreamStatus::connecting; }};
const toolkit::StateProvider<std::optional<std::string>> videoStatusMessageProvider{
    [](toolkit::ProviderContainer&) { return std::optional<std::string>(); }};
const toolkit::StateProvider<RetryAction> videoRetryProvider{[](toolkit::ProviderContainer&) { return RetryAction(); }};
const toolkit::StateProvider<std::optional<std::int64_t>> videoTextureIdProvider{
    [](toolkit::ProviderContainer&) { return std::optional<std::int64_t>(); }};

const toolkit::StreamProvider<std::string> imeStateStreamProvider{
    [](toolkit::ProviderContainer&) { return engine::api::imeStateStream(); }};

// The first function computes the value and the second names the sources to listen to. A source
// read in the first must be listed in the second too, or its changes would go unnoticed.
const toolkit::DerivedProvider<std::string> imeActiveLayoutProvider{
    [](toolkit::ProviderContainer& c) {
      const auto& state = c.get(imeStateStreamProvider).state();
      // Until the stream has delivered a state, the layout counts as "english".
      return state.has_data() ? *state.data : std::string("english");
    },
    [](toolkit::ProviderContainer& c) {
      return std::vector<toolkit::Listenable*>{&c.get(imeStateStreamProvider)};
    }};

}  // namespace lumaphore::app
