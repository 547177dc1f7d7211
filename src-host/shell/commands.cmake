# The command side of the shell: router, permission gate, URL scopes and the http, opener
# and core plugins. Included from src-host/CMakeLists.txt. lunaro_acl is GTK-free (the
# fuzzers and fast unit tests use it alone); lunaro_commands needs lunaro_shell_api.
set(LUNARO_COMMANDS_DIR ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(LUNARO_HOST_DIR ${LUNARO_COMMANDS_DIR} DIRECTORY)
get_filename_component(LUNARO_REPO_DIR ${LUNARO_HOST_DIR} DIRECTORY)
if(NOT TARGET nlohmann_json::nlohmann_json)
  find_package(nlohmann_json REQUIRED)
endif()

# Build-time generator of the permission tables.
add_executable(acl_gen ${LUNARO_HOST_DIR}/tools/acl_gen.cpp ${LUNARO_COMMANDS_DIR}/url_pattern.cpp)
target_include_directories(acl_gen PRIVATE ${LUNARO_HOST_DIR})
target_link_libraries(acl_gen PRIVATE nlohmann_json::nlohmann_json)

string(REGEX MATCH "^https://[^/]+" LUNARO_SCOPE_ISSUER_ORIGIN "${LUNARO_OIDC_ISSUER}")
if(NOT LUNARO_SCOPE_ISSUER_ORIGIN OR NOT LUNARO_API_ORIGIN MATCHES "^https://[^/]+$")
  message(FATAL_ERROR "LUNARO_API_ORIGIN and LUNARO_OIDC_ISSUER must be https URLs (the origin without a trailing slash)")
endif()
set(LUNARO_CAPABILITY ${LUNARO_HOST_DIR}/capabilities/default.json)
set(LUNARO_CORE_GROUPS path event window webview app resources image menu tray)
set(acl_inputs ${LUNARO_CAPABILITY} ${LUNARO_HOST_DIR}/capabilities/core/core.json
    ${LUNARO_COMMANDS_DIR}/http/permissions.json ${LUNARO_COMMANDS_DIR}/opener/permissions.json
    ${LUNARO_REPO_DIR}/plugins/health-connect/permissions.json)
set(acl_args --capability ${LUNARO_CAPABILITY}
    --manifest core=${LUNARO_HOST_DIR}/capabilities/core/core.json
    --manifest http=${LUNARO_COMMANDS_DIR}/http/permissions.json
    --manifest opener=${LUNARO_COMMANDS_DIR}/opener/permissions.json
    --manifest health-connect=${LUNARO_REPO_DIR}/plugins/health-connect/permissions.json)
foreach(group ${LUNARO_CORE_GROUPS})
  list(APPEND acl_inputs ${LUNARO_HOST_DIR}/capabilities/core/${group}.json)
  list(APPEND acl_args --manifest core:${group}=${LUNARO_HOST_DIR}/capabilities/core/${group}.json)
endforeach()
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/acl_tables.cpp
  COMMAND acl_gen ${acl_args}
          --var LUNARO_API_ORIGIN=${LUNARO_API_ORIGIN} --var LUNARO_ISSUER_ORIGIN=${LUNARO_SCOPE_ISSUER_ORIGIN}
          --out ${CMAKE_CURRENT_BINARY_DIR}/acl_tables.cpp
  DEPENDS acl_gen ${acl_inputs}
  COMMENT "Resolving the permission tables")

add_library(lunaro_acl STATIC
  ${LUNARO_COMMANDS_DIR}/url_pattern.cpp
  ${LUNARO_COMMANDS_DIR}/gate.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/acl_tables.cpp)
target_include_directories(lunaro_acl PUBLIC ${LUNARO_HOST_DIR})
target_link_libraries(lunaro_acl PUBLIC nlohmann_json::nlohmann_json)
if(LUNARO_DEV_SERVER)
  target_compile_definitions(lunaro_acl PRIVATE LUNARO_DEV_SERVER)
endif()

# The code under test is compiled into each fuzzer so that it carries the coverage
# instrumentation libFuzzer steers by.
lunaro_fuzzer(url_scope_fuzz
  SOURCES ${LUNARO_HOST_DIR}/tests/url_scope_fuzz.cpp ${LUNARO_COMMANDS_DIR}/url_pattern.cpp
  LIBS nlohmann_json::nlohmann_json)
lunaro_fuzzer(bridge_message_fuzz
  SOURCES ${LUNARO_HOST_DIR}/tests/bridge_message_fuzz.cpp ${LUNARO_COMMANDS_DIR}/message.cpp
  LIBS nlohmann_json::nlohmann_json)
foreach(fuzzer url_scope_fuzz bridge_message_fuzz)
  if(TARGET ${fuzzer})
    target_include_directories(${fuzzer} PRIVATE ${LUNARO_HOST_DIR})
  endif()
endforeach()

# The acl_gen failures that must stop a build: a dangling set and an unknown permission.
if(LUNARO_BUILD_TESTS)
  foreach(case dangling_set unknown_permission)
    add_test(NAME AclGen.Rejects_${case}
      COMMAND acl_gen --capability ${LUNARO_HOST_DIR}/tests/acl_gen/${case}.json
              --manifest demo=${LUNARO_HOST_DIR}/tests/acl_gen/${case}.manifest.json
              --out ${CMAKE_CURRENT_BINARY_DIR}/acl_gen_${case}.cpp)
    set_tests_properties(AclGen.Rejects_${case} PROPERTIES PASS_REGULAR_EXPRESSION "acl_gen: unknown permission demo:allow-pong")
  endforeach()
endif()
lunaro_test(url_pattern_test SOURCES ${LUNARO_HOST_DIR}/tests/url_pattern_test.cpp LIBS lunaro_acl)

add_library(lunaro_commands STATIC
  ${LUNARO_COMMANDS_DIR}/router.cpp
  ${LUNARO_COMMANDS_DIR}/http/http_plugin.cpp
  ${LUNARO_COMMANDS_DIR}/http/http_bridge.cpp
  ${LUNARO_COMMANDS_DIR}/http/tls_database.cpp
  ${LUNARO_COMMANDS_DIR}/opener/opener_plugin.cpp
  ${LUNARO_COMMANDS_DIR}/core/core_plugins.cpp)
# The core window group reads the host's MainWindow (lunaro_shell).
target_link_libraries(lunaro_commands PUBLIC lunaro_acl lunaro_shell_api lunaro_shell)

lunaro_test(gate_test SOURCES ${LUNARO_HOST_DIR}/tests/gate_test.cpp LIBS lunaro_commands)
if(TARGET gate_test)
  target_compile_definitions(gate_test PRIVATE
    LUNARO_CAPABILITIES_DIR="${LUNARO_HOST_DIR}/capabilities" LUNARO_TEST_IDENTIFIER="${LUNARO_IDENTIFIER}"
    LUNARO_TEST_API_ORIGIN="${LUNARO_API_ORIGIN}" LUNARO_TEST_ISSUER_ORIGIN="${LUNARO_SCOPE_ISSUER_ORIGIN}")
endif()

lunaro_test(http_bridge_test SOURCES ${LUNARO_HOST_DIR}/tests/http_bridge_test.cpp LIBS lunaro_commands)
if(TARGET http_bridge_test)
  target_compile_definitions(http_bridge_test PRIVATE
    LUNARO_TEST_TLS_DIR="${LUNARO_REPO_DIR}/.local/tls"
    LUNARO_TEST_SERVER="${LUNARO_HOST_DIR}/tests/http_bridge_server.py")
endif()
lunaro_test(opener_test SOURCES ${LUNARO_HOST_DIR}/tests/opener_test.cpp LIBS lunaro_commands)

# The bridge through a real page in the real host; it serves the API origin's port itself.
if(LUNARO_BUILD_TESTS)
  find_program(LUNARO_NODE node REQUIRED)
  add_test(NAME http_bridge.page
           COMMAND ${LUNARO_NODE} ${LUNARO_HOST_DIR}/tests/http_bridge_page_test.mjs
                   $<TARGET_FILE:lunaro-automation> ${LUNARO_API_ORIGIN} ${LUNARO_REPO_DIR}/.local/tls)
  set_tests_properties(http_bridge.page PROPERTIES LABELS host TIMEOUT 300 SKIP_RETURN_CODE 77
                       RESOURCE_LOCK lunaro_api_port)
endif()
