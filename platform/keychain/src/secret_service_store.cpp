/*
 * Keeps secrets in the desktop's Secret Service through libsecret, with each item found by its
 * service and account attributes. The availability check asks the session bus whether the service
 * is running or could be started, and is meant to precede use of the store. All calls block until
 * the service answers, and library errors are turned into KeychainError in one place.
 */
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

#include "lumaphore/keychain/secret_store.hpp"

namespace lumaphore::keychain {

namespace {

// Both attributes are strings, and the null name ends the list. With SECRET_SCHEMA_NONE the schema
// name takes part in matching, so changing it would hide items stored before.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "org.lumaphore.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// Takes ownership of the error and frees it, so callers must not use it afterwards. A null error
// gives just the text in `what`.
KeychainError take_error(GError* error, const char* what) {
  std::string message = what;
  if (error != nullptr) {
    message += ": ";
    message += error->message != nullptr ? error->message : "unknown failure";
    g_error_free(error);
  }
  return KeychainError{std::move(message)};
}

}  // namespace

bool secret_service_available() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return false;  // never autolaunch a bus
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  // First asks whether some process owns the name now. The limit is 2000 ms for each query, so the
  // two together can take about 4 seconds on a bus that does not answer.
  bool available = false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (reply != nullptr) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    available = owned != FALSE;
  } else if (error != nullptr) {
    g_clear_error(&error);
  }
  // A service that is not running still counts if the bus can start it on demand, as the first
  // call to it would do.
  if (!available) {
    reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, &error);
    if (reply != nullptr) {
      GVariantIter* names = nullptr;
      const gchar* name = nullptr;
      g_variant_get(reply, "(as)", &names);
      // "&s" lends a pointer into the reply without copying, so each name is valid only while the
      // reply is held.
      while (g_variant_iter_loop(names, "&s", &name)) {
        if (std::string_view(name) == "org.freedesktop.secrets") available = true;
      }
      g_variant_iter_free(names);
      g_variant_unref(reply);
    } else if (error != nullptr) {
      g_clear_error(&error);
    }
  }
  g_object_unref(bus);
  return available;
}

Result<std::optional<std::string>, KeychainError> SecretServiceStore::get(
    std::string_view service, std::string_view account) {
  // A string_view need not end in a null byte, which the C interface requires, hence the copies.
  const std::string s(service), a(account);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(),
                                              "account", a.c_str(), nullptr);
  if (error != nullptr) return Err{take_error(error, "secret service lookup failed")};
  // Null without an error means that no item matches; this is an empty result and not a failure.
  if (secret == nullptr) return std::optional<std::string>{};
  std::optional<std::string> value(std::in_place, secret);
  secret_password_free(secret);  // wipes the copy
  return value;
}

Result<void, KeychainError> SecretServiceStore::set(std::string_view service,
                                                    std::string_view account,
                                                    std::string_view secret) {
  const std::string s(service), a(account), value(secret);
  // The label is only what a keyring viewer displays; lookups use the attributes.
  const std::string label = s + " " + a;
  GError* error = nullptr;
  // An item with the same attributes is replaced, so setting an account twice leaves one item. The
  // null at the end closes the attribute list.
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                               value.c_str(), nullptr, &error, "service",
                                               s.c_str(), "account", a.c_str(), nullptr);
  if (!stored || error != nullptr) return Err{take_error(error, "secret service store failed")};
  return {};
}

Result<void, KeychainError> SecretServiceStore::remove(std::string_view service,
                                                       std::string_view account) {
  const std::string s(service), a(account);
  GError* error = nullptr;
  // The return value is false also when nothing matched, so only the error is examined and
  // removing a missing item succeeds.
  secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account",
                             a.c_str(), nullptr);
  if (error != nullptr) return Err{take_error(error, "secret service delete failed")};
  return {};
}

}  // namespace lumaphore::keychain
