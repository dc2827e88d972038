// The product's built-in values: name, version, identifier, link scheme, build target, updater
// settings and where the packed front end is served. Nothing here can be changed by the user.
#pragma once

#include <string_view>

namespace varnel_app::config {

inline constexpr std::string_view PRODUCT_NAME = "Varnel";
inline constexpr std::string_view VERSION = "0.5.1";
// Deployment value: names the per-application folders and is the keychain service of saved passwords.
inline constexpr std::string_view IDENTIFIER = "org.varnel.desktop.app";
inline constexpr std::string_view PACKAGE_NAME = "varnel-app";
inline constexpr std::string_view LINK_SCHEME = "sftp";

// The operating system and processor as the build target names them.
inline constexpr std::string_view OS_NAME = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view ARCH = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view ARCH = "aarch64";
#else
inline constexpr std::string_view ARCH = "unknown";
#endif

// Updater (deployment values: the update host and the signing key).
inline constexpr std::string_view UPDATE_ENDPOINT = "https://updates.varnel.org/updates/latest.json";
inline constexpr std::string_view UPDATE_PUBKEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjc2MjZENDY3N0I3N0ZBRQpSV1N1ZjdkM1JtMWl0OHQ3LzdDSHhY"
    "blNpZ0NZeFJBYnN2VURqQ2ZSUVRpeVhOOTJLdE9kR3Z3QQo=";
inline constexpr bool REQUIRE_SIGNED_VERSION = true;

// The scheme and host under which the packed front-end files are served.
inline constexpr std::string_view ASSET_SCHEME = "varnel";
inline constexpr std::string_view ASSET_ORIGIN = "varnel://app";
// Every page served there may load only the packed files: no inline or foreign script or style, no
// frames, no plugins. Styles set through the DOM (as the page's components do) stay allowed.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; media-src 'self' data: "
    "blob:; font-src 'self' data:; connect-src 'self'; frame-src 'none'; child-src 'none'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'";

}  // namespace varnel_app::config
