# Our own targets build warning-free; third-party sources (BLAKE3) do not get these flags.
function(hollistern_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # GCC 12, optimizing, makes two false reports that later compilers no longer make: an overlapping
  # copy inside std::string's operator+ ("text" + string), and a std::string member of a table of
  # cases "used uninitialized" in its destructor. A Release build would otherwise fail on either.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-maybe-uninitialized)
  endif()
endfunction()
