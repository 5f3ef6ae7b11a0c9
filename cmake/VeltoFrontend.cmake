# Builds the web interface: stages frontend/ into the build tree with the generated call stubs,
# runs `npm ci` (only when the lock file changes) and the static export, and embeds the export
# as the library velto_webassets.
find_program(VELTO_NPM npm REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(velto_fe_src ${PROJECT_SOURCE_DIR}/frontend)
set(velto_fe_stage ${CMAKE_BINARY_DIR}/frontend)
set(velto_ops_list ${PROJECT_SOURCE_DIR}/src/app/operations.list)
set(velto_gen_ops ${PROJECT_SOURCE_DIR}/scripts/gen-operations.py)
set(velto_gen_assets ${PROJECT_SOURCE_DIR}/scripts/gen-web-assets.py)

file(GLOB_RECURSE velto_fe_sources CONFIGURE_DEPENDS
  ${velto_fe_src}/app/* ${velto_fe_src}/components/* ${velto_fe_src}/lib/* ${velto_fe_src}/public/*)
list(FILTER velto_fe_sources EXCLUDE REGEX "/lib/bindings/app\\.ts$")
set(velto_fe_config
  ${velto_fe_src}/package.json ${velto_fe_src}/package-lock.json ${velto_fe_src}/next.config.mjs
  ${velto_fe_src}/tsconfig.json ${velto_fe_src}/postcss.config.mjs ${velto_fe_src}/vitest.config.mts)

add_custom_command(
  OUTPUT ${velto_fe_stage}/.velto-staged ${velto_fe_stage}/lib/bindings/app.ts
  COMMAND ${Python3_EXECUTABLE} ${velto_gen_assets} stage ${velto_fe_src} ${velto_fe_stage}
          ${velto_fe_stage}/.velto-staged
  COMMAND ${Python3_EXECUTABLE} ${velto_gen_ops} ${velto_ops_list}
          --ts ${velto_fe_stage}/lib/bindings/app.ts
  DEPENDS ${velto_fe_sources} ${velto_fe_config} ${velto_ops_list} ${velto_gen_ops} ${velto_gen_assets}
  COMMENT "Staging the web interface"
  VERBATIM)

# Only a changed package list reinstalls the packages.
add_custom_command(
  OUTPUT ${velto_fe_stage}/node_modules/.velto-ci
  COMMAND ${CMAKE_COMMAND} -E make_directory ${velto_fe_stage}
  COMMAND ${CMAKE_COMMAND} -E copy ${velto_fe_src}/package.json ${velto_fe_src}/package-lock.json
          ${velto_fe_stage}/
  COMMAND ${CMAKE_COMMAND} -E env NEXT_TELEMETRY_DISABLED=1 npm_config_update_notifier=false
          ${VELTO_NPM} ci --prefix ${velto_fe_stage} --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${velto_fe_stage}/node_modules/.velto-ci
  DEPENDS ${velto_fe_src}/package-lock.json ${velto_fe_src}/package.json
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  COMMENT "Installing the web interface's npm packages (npm ci)"
  VERBATIM)

# The product's web site, which the update dialog links (its home page for a manual download
# and its /changelog page); the web build takes it in. A build without one offers no links.
set(VELTO_SITE_URL "" CACHE STRING
    "Address of the product's web site (https); empty: the update dialog links no site")
if(NOT VELTO_SITE_URL STREQUAL "" AND NOT VELTO_SITE_URL MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~/-]*)?$")
  message(FATAL_ERROR "VELTO_SITE_URL must be an https:// address without query or spaces: '${VELTO_SITE_URL}'")
endif()
# Rewritten only when the address changes, which then builds the web interface again.
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/frontend-site.txt CONTENT "${VELTO_SITE_URL}\n")

add_custom_command(
  OUTPUT ${velto_fe_stage}/out/index.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${velto_fe_stage}/out
  COMMAND ${CMAKE_COMMAND} -E env NEXT_TELEMETRY_DISABLED=1 NEXT_PUBLIC_VELTO_SITE_URL=${VELTO_SITE_URL}
          ${velto_fe_stage}/node_modules/.bin/next build
  DEPENDS ${velto_fe_stage}/.velto-staged ${velto_fe_stage}/lib/bindings/app.ts
          ${velto_fe_stage}/node_modules/.velto-ci ${CMAKE_CURRENT_BINARY_DIR}/frontend-site.txt
  WORKING_DIRECTORY ${velto_fe_stage}
  COMMENT "Building the web interface (next build, static export)"
  VERBATIM)

add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp
  COMMAND ${Python3_EXECUTABLE} ${velto_gen_assets} embed ${velto_fe_stage}/out
          ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp
  DEPENDS ${velto_fe_stage}/out/index.html ${velto_gen_assets}
  COMMENT "Embedding the web interface"
  VERBATIM)

add_library(velto_webassets STATIC ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp)
target_include_directories(velto_webassets PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(velto_webassets PUBLIC velto_shell)
# The staged tree with its node_modules, for the browser tests.
set(VELTO_FRONTEND_STAGE ${velto_fe_stage} CACHE INTERNAL "")
