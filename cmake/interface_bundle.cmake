# The interface under frontend/ is compiled into brevimark_app: at build time
# the bundle packer turns every file into one Brotli stream and writes the
# table, with the script digests, as a C++ source in the build folder.

add_executable(bundle_packer
  ${CMAKE_SOURCE_DIR}/tools/bundle_packer/main.cpp
  ${CMAKE_SOURCE_DIR}/src/app/context/page_scripts.cpp)
target_include_directories(bundle_packer PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(bundle_packer PRIVATE brevimark_base PkgConfig::BROTLI)

# CONFIGURE_DEPENDS: adding or removing a front-end file re-runs the glob.
file(GLOB_RECURSE BREVIMARK_FRONTEND_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/frontend/*)
set(BREVIMARK_BUNDLE_TABLE ${CMAKE_BINARY_DIR}/generated/interface_bundle_table.cpp)
# The file list itself is a dependency, so removing a file re-packs too (the
# list file is rewritten only when its contents change).
string(REPLACE ";" "\n" frontend_list "${BREVIMARK_FRONTEND_FILES}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/frontend_files.txt CONTENT "${frontend_list}\n")

add_custom_command(
  OUTPUT ${BREVIMARK_BUNDLE_TABLE}
  COMMAND bundle_packer ${CMAKE_SOURCE_DIR}/frontend ${BREVIMARK_BUNDLE_TABLE}
  DEPENDS bundle_packer ${BREVIMARK_FRONTEND_FILES} ${CMAKE_BINARY_DIR}/generated/frontend_files.txt
  COMMENT "Packing the interface bundle"
  VERBATIM)

target_sources(brevimark_app PRIVATE ${BREVIMARK_BUNDLE_TABLE})
target_link_libraries(brevimark_app PUBLIC PkgConfig::BROTLI)
