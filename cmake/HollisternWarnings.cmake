# Our own targets build warning-free; third-party sources (BLAKE3) do not get these flags.
function(hollistern_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
