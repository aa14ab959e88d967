# The target platform and the choice of per-platform sources: a file named *_posix.cpp (or a test
# *_posix_test.cpp) is built only for Linux, *_windows.cpp (*_windows_test.cpp) only for Windows.
if(WIN32)
  set(PELMORA_PLATFORM windows)
  set(_pelmora_other_suffix "_posix(_test)?\\.cpp$")
else()
  set(PELMORA_PLATFORM linux)
  set(_pelmora_other_suffix "_windows(_test)?\\.cpp$")
endif()

# Drops the other platform's files from the list in `var`.
function(pelmora_platform_sources var)
  set(_list ${${var}})
  list(FILTER _list EXCLUDE REGEX "${_pelmora_other_suffix}")
  set(${var} ${_list} PARENT_SCOPE)
endfunction()
