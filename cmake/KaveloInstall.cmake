# Linux install: the application folder as the build lays it out (the program, assets/, and
# Server/ with the signaling server, which the program starts by a relative path), a desktop entry
# that starts the program in that folder, and its icon. Windows is packaged differently.
if(WIN32)
  return()
endif()

install(TARGETS kavelo RUNTIME DESTINATION lib/kavelo)
install(TARGETS KAVELO_Server RUNTIME DESTINATION lib/kavelo/Server)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets/ DESTINATION lib/kavelo/assets)

# The entry names the folder by its absolute path: written at install time, so that
# `cmake --install --prefix` gets it right too.
set(KAVELO_DESKTOP_ENTRY ${CMAKE_BINARY_DIR}/packaging/kavelo.desktop)
install(CODE "
  set(KAVELO_INSTALLED_APP_DIR \"\${CMAKE_INSTALL_PREFIX}/lib/kavelo\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/linux/kavelo.desktop.in\" \"${KAVELO_DESKTOP_ENTRY}\" @ONLY)
")
install(FILES ${KAVELO_DESKTOP_ENTRY} DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/kavelo.svg DESTINATION share/icons/hicolor/scalable/apps)
