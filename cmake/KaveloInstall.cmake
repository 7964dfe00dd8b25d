# Linux install: the application folder as the build lays it out (the program, assets/, and
# Server/ with the signaling server, which the program starts by a relative path), a desktop entry
# that starts the program in that folder, and its icon. Windows is packaged differently.
if(WIN32)
  return()
endif()

set(KAVELO_INSTALLED_APP_DIR ${CMAKE_INSTALL_PREFIX}/lib/kavelo)
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/kavelo.desktop.in
               ${CMAKE_BINARY_DIR}/packaging/kavelo.desktop @ONLY)

install(TARGETS kavelo RUNTIME DESTINATION lib/kavelo)
install(TARGETS KAVELO_Server RUNTIME DESTINATION lib/kavelo/Server)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets/ DESTINATION lib/kavelo/assets)
install(FILES ${CMAKE_BINARY_DIR}/packaging/kavelo.desktop DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/kavelo.svg DESTINATION share/icons/hicolor/scalable/apps)
