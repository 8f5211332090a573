# The web console in qel-relayd: its calls, and its page's files built into
# the binary (no build step: the files in assets/ are served as they are).
set(CONSOLE_ASSETS index.html app.js app.css account.js account.css)
set(CONSOLE_ASSET_DIR ${CMAKE_CURRENT_SOURCE_DIR}/relay/console/assets)
list(TRANSFORM CONSOLE_ASSETS PREPEND ${CONSOLE_ASSET_DIR}/ OUTPUT_VARIABLE CONSOLE_ASSET_PATHS)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/generated/console_assets.cpp
  COMMAND ${CMAKE_COMMAND} -DDIR=${CONSOLE_ASSET_DIR} "-DFILES=${CONSOLE_ASSETS}"
          -DOUT=${CMAKE_BINARY_DIR}/generated/console_assets.cpp -P ${CMAKE_CURRENT_SOURCE_DIR}/relay/console/embed_assets.cmake
  DEPENDS ${CONSOLE_ASSET_PATHS} ${CMAKE_CURRENT_SOURCE_DIR}/relay/console/embed_assets.cmake
  COMMENT "Embedding the console page"
  VERBATIM)
target_sources(relaycore PRIVATE
  relay/console/console_auth.cpp relay/console/console_calls.cpp relay/console/console_routes.cpp
  relay/console/console_account.cpp
  ${CMAKE_BINARY_DIR}/generated/console_assets.cpp)
