#pragma once
// Addresses of the outside services. Each is fixed at build time and can be overridden at run
// time by its environment variable (tests, demos and mirrors).

#include <string>

namespace ostrel::config {

struct Endpoint {
    const char* env;           // the overriding environment variable
    const char* built_in;      // the build-time value
};

inline constexpr Endpoint kVersionManifestUrl{"OSTREL_VERSION_MANIFEST_URL",
                                              "https://piston-meta.mojang.com/mc/game/version_manifest_v2.json"};
inline constexpr Endpoint kAssetObjectBaseUrl{"OSTREL_ASSET_OBJECT_BASE_URL",
                                              "https://resources.download.minecraft.net/"};
inline constexpr Endpoint kForgeMavenUrl{"OSTREL_FORGE_MAVEN_URL", "https://maven.minecraftforge.net/"};
inline constexpr Endpoint kMavenCentralUrl{"OSTREL_MAVEN_CENTRAL_URL", "https://repo1.maven.org/maven2/"};
inline constexpr Endpoint kFabricMetaUrl{"OSTREL_FABRIC_META_URL", "https://meta.fabricmc.net"};
inline constexpr Endpoint kFabricMavenUrl{"OSTREL_FABRIC_MAVEN_URL", "https://maven.fabricmc.net/"};
inline constexpr Endpoint kAdoptiumApiUrl{"OSTREL_ADOPTIUM_API_URL", "https://api.adoptium.net"};
inline constexpr Endpoint kMsOauthUrl{"OSTREL_MS_OAUTH_URL", "https://login.live.com"};
inline constexpr Endpoint kXblUserAuthUrl{"OSTREL_XBL_USER_AUTH_URL", "https://user.auth.xboxlive.com/user/authenticate"};
inline constexpr Endpoint kXstsAuthorizeUrl{"OSTREL_XSTS_AUTHORIZE_URL", "https://xsts.auth.xboxlive.com/xsts/authorize"};
inline constexpr Endpoint kMcLoginUrl{"OSTREL_MC_LOGIN_URL",
                                      "https://api.minecraftservices.com/authentication/login_with_xbox"};
inline constexpr Endpoint kMcProfileUrl{"OSTREL_MC_PROFILE_URL", "https://api.minecraftservices.com/minecraft/profile"};
inline constexpr Endpoint kSessionProfileUrl{"OSTREL_SESSION_PROFILE_URL",
                                             "https://sessionserver.mojang.com/session/minecraft/profile/"};

// Microsoft account sign-in: this application's OAuth client id (16 lower-case hex digits), the
// scope every grant asks for, and the fixed values of the Xbox Live and game-services bodies.
inline constexpr const char* kMsClientId = "00000000402b5328";
inline constexpr const char* kMsScope = "XboxLive.signin offline_access";
inline constexpr const char* kXblSiteName = "user.auth.xboxlive.com";
inline constexpr const char* kXblRelyingParty = "http://auth.xboxlive.com";
inline constexpr const char* kMcRelyingParty = "rp://api.minecraftservices.com/";

// The content service's API base that the default settings carry.
inline constexpr const char* kDefaultApiBaseUrl = "https://api.ostrel.net";

// The endpoint's value: the environment override when set and not empty, else the built-in one.
std::string endpoint(const Endpoint& e);

// The desktop redirect page and the token endpoint of the Microsoft account host
// (kMsOauthUrl's origin followed by "/oauth20_desktop.srf" and "/oauth20_token.srf").
std::string ms_redirect_uri();
std::string ms_token_url();

}  // namespace ostrel::config
