# Tests run inside scripts/test-env, which gives each test process its own HOME, XDG directories and
# session bus with an unlocked gnome-keyring, and (with --tpm) its own swtpm. Nothing reaches the
# developer's own key store or home.
set(HOLLISTERN_TEST_ENV ${PROJECT_SOURCE_DIR}/scripts/test-env)

# hollistern_add_gtest(<target> SOURCES ... [LIBS ...] [KEYSTORE] [TPM])
#   KEYSTORE: the test talks to the Secret Service; TPM: it also needs a software TPM.
#   Every test binary runs in the private environment, so a test that forgets to ask for one can still
#   never touch the real key store.
function(hollistern_add_gtest target)
  cmake_parse_arguments(ARG "KEYSTORE;TPM" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  hollistern_warnings(${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} hollistern_test_support GTest::gtest GTest::gtest_main)
  set(_env_args)
  if(ARG_TPM)
    list(APPEND _env_args --tpm)
  endif()
  add_test(NAME ${target}
           COMMAND ${HOLLISTERN_TEST_ENV} ${_env_args} -- $<TARGET_FILE:${target}>
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${target} PROPERTIES
    ENVIRONMENT "HOLLISTERN_SOURCE_DIR=${PROJECT_SOURCE_DIR};HOLLISTERN_BINARY_DIR=${PROJECT_BINARY_DIR}"
    TIMEOUT 600)
  if(ARG_KEYSTORE OR ARG_TPM)
    set_tests_properties(${target} PROPERTIES LABELS keystore)
  endif()
endfunction()
