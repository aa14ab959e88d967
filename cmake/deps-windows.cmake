# Windows: the libraries are built here with the cross compiler from Debian's source packages
# (pinned versions, fetched and checked by `apt-get source`), nlohmann-json comes from Debian's
# header package, the WebView2 SDK from its NuGet package (restored by tools/webview2).
# Everything fetched lives under PELMORA_DEPS_DIR and is fetched once per build folder.
set(PELMORA_DEPS_DIR "${CMAKE_BINARY_DIR}/deps" CACHE PATH "Fetched sources and packages of the Windows build")
file(MAKE_DIRECTORY ${PELMORA_DEPS_DIR}/src)

enable_language(RC)
find_package(Threads REQUIRED)
# Windows 10 and later; wide-character Win32 calls.
add_compile_definitions(NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00)

# Unpacks source package `pkg` at `version` (with Debian's patches) and sets `var` to its folder.
function(pelmora_deb_source var pkg version folder)
  set(_dir ${PELMORA_DEPS_DIR}/src/${folder})
  if(NOT EXISTS ${_dir}/.pelmora-${version})
    set(_tmp ${PELMORA_DEPS_DIR}/src/.fetch-${pkg})
    file(REMOVE_RECURSE ${_tmp} ${_dir})
    file(MAKE_DIRECTORY ${_tmp})
    message(STATUS "Fetching the Debian source package ${pkg}=${version}")
    execute_process(COMMAND apt-get source -q --only-source ${pkg}=${version}
      WORKING_DIRECTORY ${_tmp} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    if(NOT _rc EQUAL 0 OR NOT EXISTS ${_tmp}/${folder})
      message(FATAL_ERROR "apt-get source ${pkg}=${version} failed (deb-src lines are added by "
        "scripts/setup.sh):\n${_out}")
    endif()
    file(RENAME ${_tmp}/${folder} ${_dir})
    file(REMOVE_RECURSE ${_tmp})
    file(TOUCH ${_dir}/.pelmora-${version})
  endif()
  set(${var} ${_dir} PARENT_SCOPE)
endfunction()

# nlohmann-json: only its own header folder, never the host's /usr/include as a whole.
if(NOT EXISTS /usr/include/nlohmann/json.hpp)
  message(FATAL_ERROR "/usr/include/nlohmann is missing: install nlohmann-json3-dev")
endif()
file(MAKE_DIRECTORY ${PELMORA_DEPS_DIR}/include)
if(NOT EXISTS ${PELMORA_DEPS_DIR}/include/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${PELMORA_DEPS_DIR}/include/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${PELMORA_DEPS_DIR}/include
  INTERFACE_INCLUDE_DIRECTORIES ${PELMORA_DEPS_DIR}/include)

# Brotli: the three C libraries, compiled from the source tree.
pelmora_deb_source(_brotli brotli 1.0.9-2 brotli-1.0.9)
file(GLOB _brotli_sources ${_brotli}/c/common/*.c ${_brotli}/c/dec/*.c ${_brotli}/c/enc/*.c)
add_library(pelmora_dep_brotli STATIC ${_brotli_sources})
target_include_directories(pelmora_dep_brotli SYSTEM PUBLIC ${_brotli}/c/include)
target_compile_options(pelmora_dep_brotli PRIVATE -w)
add_library(pelmora::brotli ALIAS pelmora_dep_brotli)

# zlib (the updater's zip reader).
pelmora_deb_source(_zlib zlib 1:1.2.13.dfsg-1 zlib-1.2.13.dfsg)
set(_zlib_sources)
foreach(_f adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees
    uncompr zutil)
  list(APPEND _zlib_sources ${_zlib}/${_f}.c)
endforeach()
add_library(pelmora_dep_zlib STATIC ${_zlib_sources})
target_include_directories(pelmora_dep_zlib SYSTEM PUBLIC ${_zlib})
target_compile_options(pelmora_dep_zlib PRIVATE -w)
add_library(pelmora::zlib ALIAS pelmora_dep_zlib)

# libsodium: every source file with the portable implementations (no CPU-specific code paths),
# the static-library settings of its own Windows project and its prepared version header.
pelmora_deb_source(_sodium libsodium 1.0.18-1+deb12u1 libsodium-1.0.18)
file(GLOB_RECURSE _sodium_sources ${_sodium}/src/libsodium/*.c)
configure_file(${_sodium}/builds/msvc/version.h ${_sodium}/src/libsodium/include/sodium/version.h COPYONLY)
add_library(pelmora_dep_sodium STATIC ${_sodium_sources})
target_include_directories(pelmora_dep_sodium SYSTEM PUBLIC ${_sodium}/src/libsodium/include)
target_include_directories(pelmora_dep_sodium PRIVATE ${_sodium}/src/libsodium/include/sodium)
target_compile_definitions(pelmora_dep_sodium PUBLIC SODIUM_STATIC PRIVATE NATIVE_LITTLE_ENDIAN)
target_compile_options(pelmora_dep_sodium PRIVATE -w)
target_link_libraries(pelmora_dep_sodium PUBLIC advapi32)
add_library(pelmora::sodium ALIAS pelmora_dep_sodium)

# The updater's HTTPS client: WinHTTP, with the certificate check of crypt32.
add_library(pelmora_dep_https INTERFACE)
target_link_libraries(pelmora_dep_https INTERFACE winhttp crypt32)
add_library(pelmora::https ALIAS pelmora_dep_https)

# The WebView2 SDK from NuGet, restored with its lock file (content hash) into the deps folder.
set(PELMORA_WEBVIEW2_VERSION 1.0.3719.77)
set(_wv2 ${PELMORA_DEPS_DIR}/nuget/microsoft.web.webview2/${PELMORA_WEBVIEW2_VERSION})
if(NOT EXISTS ${_wv2}/build/native/include/WebView2.h)
  find_program(PELMORA_DOTNET dotnet REQUIRED)
  message(STATUS "Restoring Microsoft.Web.WebView2 ${PELMORA_WEBVIEW2_VERSION}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
      ${PELMORA_DOTNET} restore ${CMAKE_SOURCE_DIR}/tools/webview2/webview2.csproj --locked-mode
      --packages ${PELMORA_DEPS_DIR}/nuget -p:MSBuildProjectExtensionsPath=${PELMORA_DEPS_DIR}/webview2-obj/
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(NOT _rc EQUAL 0 OR NOT EXISTS ${_wv2}/build/native/include/WebView2.h)
    message(FATAL_ERROR "dotnet restore of tools/webview2 failed:\n${_out}")
  endif()
endif()
set(PELMORA_WEBVIEW2_LOADER_DLL ${_wv2}/build/native/x64/WebView2Loader.dll)
add_library(pelmora::webview2 INTERFACE IMPORTED GLOBAL)
set_target_properties(pelmora::webview2 PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_wv2}/build/native/include
  INTERFACE_INCLUDE_DIRECTORIES ${_wv2}/build/native/include
  INTERFACE_LINK_LIBRARIES "${PELMORA_WEBVIEW2_LOADER_DLL};ole32;oleaut32;shlwapi;version")

# GoogleTest for the native tests, run under Wine.
if(PELMORA_TESTS)
  pelmora_deb_source(_gtest googletest 1.12.1-0.2 googletest-1.12.1)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${_gtest} ${CMAKE_BINARY_DIR}/deps/googletest-build EXCLUDE_FROM_ALL SYSTEM)
  foreach(_t gtest gtest_main gmock gmock_main)
    target_compile_options(${_t} PRIVATE -w)
    if(NOT TARGET GTest::${_t})
      add_library(GTest::${_t} ALIAS ${_t})
    endif()
  endforeach()
endif()

# The native tests run under Wine in a private prefix of this build folder.
set(PELMORA_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix" CACHE PATH "Wine prefix of the Windows tests")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/cmake/windows/wine-run.sh ${PELMORA_WINE_PREFIX})
