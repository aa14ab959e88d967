#pragma once
// Which build the native tests run in: the Linux one, or the Windows one under Wine.
namespace test_platform {

#if defined(_WIN32)
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

}  // namespace test_platform
