# AddressSanitizer and UndefinedBehaviorSanitizer for every target, third-party code included,
# so that a report points at the real frame. Any UB report fails the test that hit it.
if(HOLLISTERN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # GCC 12's flow analysis loses track of initialisation in the address sanitizer's instrumented
  # code and warns inside libstdc++ (std::regex) and Boost.Beast's parser. The sanitizer itself
  # reports any real use of uninitialised memory at run time; the plain builds keep the warning.
  add_compile_options(-Wno-maybe-uninitialized)
endif()
