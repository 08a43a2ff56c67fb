#pragma once

namespace ostrel::config {

// The application identifier: names the application-data folder and the single-instance lock.
inline constexpr const char* kAppIdentifier = "com.ostrel.launcher";

}  // namespace ostrel::config
