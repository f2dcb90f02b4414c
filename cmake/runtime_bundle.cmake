# The built program's layout under build/bundle/, as it is installed:
#   bin/brevimark                      (placed by the brevimark target)
#   Resources/BrevimarkRuntime/node    -> the system's Node.js
#   Resources/BrevimarkRuntime/...     every file under runtime/, same paths
#   Helpers/ffmpeg                     -> the system's ffmpeg
#   Helpers/ScribeloomSpeech.app/Contents/MacOS/ScribeloomSpeech
#                                      (built from helpers/speech/)
# and the installation manifest of that runtime folder, generated from what
# was assembled and compiled into brevimark_app.

find_program(BREVIMARK_NODE NAMES node nodejs HINTS /usr/bin REQUIRED)
find_program(BREVIMARK_FFMPEG NAMES ffmpeg HINTS /usr/bin REQUIRED)

set(runtime_dir ${BREVIMARK_BUNDLE_DIR}/Resources/BrevimarkRuntime)
set(helpers_dir ${BREVIMARK_BUNDLE_DIR}/Helpers)

set(assembled)
file(GLOB_RECURSE runtime_sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/runtime
  ${CMAKE_SOURCE_DIR}/runtime/*)
foreach(relative IN LISTS runtime_sources)
  set(source ${CMAKE_SOURCE_DIR}/runtime/${relative})
  set(target ${runtime_dir}/${relative})
  get_filename_component(target_folder ${target} DIRECTORY)
  add_custom_command(OUTPUT ${target}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${target_folder}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${target}
    DEPENDS ${source}
    COMMENT "Runtime file ${relative}")
  list(APPEND assembled ${target})
endforeach()

# The links carry the system programs' own times, so they are remade only
# when missing or when the program they point to changes.
add_custom_command(OUTPUT ${runtime_dir}/node
  COMMAND ${CMAKE_COMMAND} -E make_directory ${runtime_dir}
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${BREVIMARK_NODE} ${runtime_dir}/node
  DEPENDS ${BREVIMARK_NODE}
  COMMENT "Runtime link node -> ${BREVIMARK_NODE}")
add_custom_command(OUTPUT ${helpers_dir}/ffmpeg
  COMMAND ${CMAKE_COMMAND} -E make_directory ${helpers_dir}
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${BREVIMARK_FFMPEG} ${helpers_dir}/ffmpeg
  DEPENDS ${BREVIMARK_FFMPEG}
  COMMENT "Helper link ffmpeg -> ${BREVIMARK_FFMPEG}")

# The desktop entry and the shortcut files' type, for the desktop to hand
# ".brevclipwright" files to the program.
set(desktop_files)
foreach(pair "com.brevimark.desktop.desktop;share/applications" "com.brevimark.desktop.xml;share/mime/packages")
  list(GET pair 0 name)
  list(GET pair 1 folder)
  add_custom_command(OUTPUT ${BREVIMARK_BUNDLE_DIR}/${folder}/${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${BREVIMARK_BUNDLE_DIR}/${folder}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/${name} ${BREVIMARK_BUNDLE_DIR}/${folder}/${name}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${name})
  list(APPEND desktop_files ${BREVIMARK_BUNDLE_DIR}/${folder}/${name})
endforeach()

# The speech helper, built into its place in the bundle.
add_executable(scribeloom_speech helpers/speech/main.cpp)
target_link_libraries(scribeloom_speech PRIVATE nlohmann_json::nlohmann_json)
set_target_properties(scribeloom_speech PROPERTIES OUTPUT_NAME ScribeloomSpeech
  RUNTIME_OUTPUT_DIRECTORY ${helpers_dir}/ScribeloomSpeech.app/Contents/MacOS)

add_custom_target(brevimark_runtime_bundle
  DEPENDS ${assembled} ${runtime_dir}/node ${helpers_dir}/ffmpeg ${desktop_files})

# The manifest generator runs on the build machine.
add_executable(brevimark_install_manifest tools/install_manifest/main.cpp)
target_link_libraries(brevimark_install_manifest PRIVATE brevimark_base)

set(manifest_source ${CMAKE_BINARY_DIR}/generated/installation_manifest.cpp)
add_custom_command(OUTPUT ${manifest_source}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND brevimark_install_manifest ${runtime_dir} ${manifest_source} --external node
  DEPENDS brevimark_install_manifest ${assembled} ${runtime_dir}/node
  COMMENT "Installation manifest of the runtime folder")
target_sources(brevimark_app PRIVATE ${manifest_source})
add_dependencies(brevimark_app brevimark_runtime_bundle)
add_dependencies(brevimark brevimark_runtime_bundle scribeloom_speech)
