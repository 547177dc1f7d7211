# The command side of the shell: router, permission gate, URL scopes and the http, opener
# and core plugins. Included from src-host/CMakeLists.txt; needs the target lunaro_shell_api.
set(LUNARO_COMMANDS_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(lunaro_commands STATIC
  ${LUNARO_COMMANDS_DIR}/router.cpp
  ${LUNARO_COMMANDS_DIR}/http/http_plugin.cpp
  ${LUNARO_COMMANDS_DIR}/opener/opener_plugin.cpp
  ${LUNARO_COMMANDS_DIR}/core/core_plugins.cpp)
target_link_libraries(lunaro_commands PUBLIC lunaro_shell_api)
