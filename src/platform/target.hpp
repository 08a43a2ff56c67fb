#pragma once
// Values that differ between the Windows design and the Linux build. Pure functions that
// depend on the platform take one of these, so both can be tested on any host.

#include <string_view>

namespace ostrel {

struct TargetPlatform {
    std::string_view os_name;             // library rules: "windows" / "linux"
    std::string_view natives_key;         // "natives"."windows" / "natives"."linux"
    std::string_view native_suffix;       // ".dll" / ".so"
    std::string_view path_separator;      // "\\" / "/"
    std::string_view classpath_separator; // ";" / ":"
    std::string_view java_os;             // Adoptium query: os
    std::string_view java_archive;        // Adoptium query: archive type
    std::string_view java_executable;     // "java.exe" / "java"
};

inline constexpr TargetPlatform kWindowsX64{
    "windows", "windows", ".dll", "\\", ";", "windows", "zip", "java.exe"};

inline constexpr TargetPlatform kLinuxX64{
    "linux", "linux", ".so", "/", ":", "linux", "tar.gz", "java"};

#if defined(_WIN32)
inline constexpr const TargetPlatform& kHostPlatform = kWindowsX64;
#else
inline constexpr const TargetPlatform& kHostPlatform = kLinuxX64;
#endif

}  // namespace ostrel
