# The front end: npm builds frontend/ into this build tree (several build trees may build at
# once), and the files are carried in the binary as shell::FrontendAssets(), in the library
# tovi_frontend_assets.
find_program(NPM_PROGRAM npm REQUIRED)
file(GLOB_RECURSE tovi_frontend_inputs CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/frontend/src/*
     ${PROJECT_SOURCE_DIR}/frontend/public/*)
list(FILTER tovi_frontend_inputs EXCLUDE REGEX "\\.test\\.tsx?$")
list(APPEND tovi_frontend_inputs
     ${PROJECT_SOURCE_DIR}/frontend/index.html
     ${PROJECT_SOURCE_DIR}/frontend/package.json
     ${PROJECT_SOURCE_DIR}/frontend/package-lock.json
     ${PROJECT_SOURCE_DIR}/frontend/tsconfig.json
     ${PROJECT_SOURCE_DIR}/frontend/vite.config.ts)
set(tovi_frontend_out ${CMAKE_BINARY_DIR}/frontend-dist)
set(tovi_frontend_gen ${CMAKE_BINARY_DIR}/generated/frontend_assets.cpp)
add_custom_command(
  OUTPUT ${tovi_frontend_gen}
  COMMAND ${PROJECT_SOURCE_DIR}/cmake/frontend_build.sh ${tovi_frontend_out}
  COMMAND ${CMAKE_COMMAND} -DDIR=${tovi_frontend_out} -DOUT=${tovi_frontend_gen}
          -P ${PROJECT_SOURCE_DIR}/cmake/frontend_assets_gen.cmake
  DEPENDS ${tovi_frontend_inputs} ${PROJECT_SOURCE_DIR}/cmake/frontend_build.sh
          ${PROJECT_SOURCE_DIR}/cmake/frontend_assets_gen.cmake
  COMMENT "Building the front end"
  VERBATIM)
add_library(tovi_frontend_assets STATIC ${tovi_frontend_gen})
target_link_libraries(tovi_frontend_assets PUBLIC tovi_shell)
