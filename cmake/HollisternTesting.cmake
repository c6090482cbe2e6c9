# Tests run inside scripts/test-env, which gives each test process its own HOME, XDG directories and
# session bus with an unlocked gnome-keyring, and (with --tpm) its own swtpm. Nothing reaches the
# developer's own key store or home.
set(HOLLISTERN_TEST_ENV ${PROJECT_SOURCE_DIR}/scripts/test-env)

# hollistern_add_gtest(<target> SOURCES ... [LIBS ...] [KEYSTORE] [TPM] [NO_KEYRING] [SYSTEM_BUS] [USER_MANAGER])
#   KEYSTORE: the test talks to the Secret Service; TPM: it also needs a software TPM.
#   NO_KEYRING: the test needs a session bus on which nothing provides the Secret Service, to see
#   how code behaves without a key store.
#   SYSTEM_BUS: the test gets a private system bus of its own (DBUS_SYSTEM_BUS_ADDRESS), on which it
#   runs stand-ins of system services such as logind.
#   USER_MANAGER: the test gets a real systemd user manager (scripts/test-env --user-manager).
#   Every test binary runs in the private environment, so a test that forgets to ask for one can still
#   never touch the real key store.
function(hollistern_add_gtest target)
  cmake_parse_arguments(ARG "KEYSTORE;TPM;NO_KEYRING;SYSTEM_BUS;USER_MANAGER" "" "SOURCES;LIBS" ${ARGN})
  if(ARG_KEYSTORE AND ARG_NO_KEYRING)
    message(FATAL_ERROR "${target}: KEYSTORE and NO_KEYRING exclude each other")
  endif()
  add_executable(${target} ${ARG_SOURCES})
  hollistern_note_registered(${ARG_SOURCES})
  hollistern_warnings(${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} hollistern_test_support GTest::gtest GTest::gtest_main)
  set(_env_args)
  if(ARG_TPM)
    list(APPEND _env_args --tpm)
  endif()
  if(ARG_NO_KEYRING)
    list(APPEND _env_args --no-keyring)
  endif()
  if(ARG_SYSTEM_BUS)
    list(APPEND _env_args --system-bus)
  endif()
  if(ARG_USER_MANAGER)
    list(APPEND _env_args --user-manager)
  endif()
  add_test(NAME ${target}
           COMMAND ${HOLLISTERN_TEST_ENV} ${_env_args} -- $<TARGET_FILE:${target}>
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${target} PROPERTIES
    ENVIRONMENT "HOLLISTERN_SOURCE_DIR=${PROJECT_SOURCE_DIR};HOLLISTERN_BINARY_DIR=${PROJECT_BINARY_DIR}"
    TIMEOUT 600)
  if(ARG_KEYSTORE OR ARG_TPM OR ARG_USER_MANAGER)
    set_tests_properties(${target} PROPERTIES LABELS keystore)
  endif()
endfunction()

# hollistern_add_gtests(PREFIX <prefix> [LIBS ...] [KEYSTORE] [TPM] [NO_KEYRING] [SYSTEM_BUS] [USER_MANAGER]
#                       TESTS <name>...)
#   One test binary per listed name: tests/<name>.cpp built as <prefix><name> by hollistern_add_gtest,
#   each with the same libraries and environment. Tests are registered by name, never by a glob, so
#   a file is built and run because a list says so; hollistern_check_registered catches a file that
#   no list names.
function(hollistern_add_gtests)
  cmake_parse_arguments(ARG "KEYSTORE;TPM;NO_KEYRING;SYSTEM_BUS;USER_MANAGER" "PREFIX" "LIBS;TESTS" ${ARGN})
  if(NOT ARG_TESTS)
    message(FATAL_ERROR "hollistern_add_gtests: no TESTS given")
  endif()
  set(_flags)
  foreach(_flag KEYSTORE TPM NO_KEYRING SYSTEM_BUS USER_MANAGER)
    if(ARG_${_flag})
      list(APPEND _flags ${_flag})
    endif()
  endforeach()
  foreach(_name ${ARG_TESTS})
    hollistern_add_gtest(${ARG_PREFIX}${_name} SOURCES tests/${_name}.cpp LIBS ${ARG_LIBS} ${_flags})
  endforeach()
endfunction()

# hollistern_note_registered(<source>...)
#   Records test or benchmark sources (relative to the current source directory) as registered, for
#   hollistern_check_registered. hollistern_add_gtest records its own; a target made by hand notes
#   its source here.
function(hollistern_note_registered)
  foreach(_source ${ARGN})
    get_filename_component(_path ${_source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY HOLLISTERN_REGISTERED_SOURCES ${_path})
  endforeach()
endfunction()

# hollistern_check_registered(<pattern>)
#   Fails the configuration when a file matching <pattern> (relative to the current source
#   directory, e.g. tests/*_test.cpp) is registered by no list: a test file left out would otherwise
#   be neither built nor run, and nobody would notice. Call it after the directory's lists.
function(hollistern_check_registered pattern)
  file(GLOB _files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  get_property(_registered GLOBAL PROPERTY HOLLISTERN_REGISTERED_SOURCES)
  set(_missing)
  foreach(_file ${_files})
    if(NOT _file IN_LIST _registered)
      list(APPEND _missing ${_file})
    endif()
  endforeach()
  if(_missing)
    list(JOIN _missing "\n  " _text)
    message(FATAL_ERROR "Not registered in any list of ${CMAKE_CURRENT_LIST_FILE}:\n  ${_text}")
  endif()
endfunction()

# hollistern_add_fuzz(<target> SOURCES ... LIBS ... CORPUS <dir> [SECONDS n])
#   A fuzz target with the libFuzzer entry point, linked with our bounded mutation driver and run
#   by ctest for a fixed time (default 20 s) over the committed seed corpus.
function(hollistern_add_fuzz target)
  cmake_parse_arguments(ARG "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  add_executable(${target} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/test-support/shared/fuzz/driver.cpp)
  hollistern_warnings(${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  add_test(NAME ${target}
           COMMAND ${HOLLISTERN_TEST_ENV} -- $<TARGET_FILE:${target}> -max_total_time=${ARG_SECONDS} ${ARG_CORPUS})
  set_tests_properties(${target} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
