# AddressSanitizer and UndefinedBehaviorSanitizer for every target, third-party code included,
# so that a report points at the real frame. Any UB report fails the test that hit it.
if(HOLLISTERN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
