# Our own targets build warning-free; third-party sources (BLAKE3) do not get these flags.
function(hollistern_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # GCC 12 at -O3 reports an overlapping copy inside std::string's operator+ that cannot happen (a
  # false report that later compilers no longer make); a Release build would otherwise fail on a
  # "text" + string.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()
