# Programs that the end-to-end tests drive (included from tests/CMakeLists.txt).
# The loopback server with a table of test operations and the real front end.
add_executable(e2e_bridge_server ${CMAKE_CURRENT_LIST_DIR}/bridge_server.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/test_ops.cpp)
target_link_libraries(e2e_bridge_server PRIVATE tovi_shell tovi_frontend_assets)
target_include_directories(e2e_bridge_server PRIVATE ${CMAKE_CURRENT_LIST_DIR})
# The desktop window with the same table, looked at from inside once the page has loaded.
add_executable(e2e_window_probe ${CMAKE_CURRENT_LIST_DIR}/window_probe.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/test_ops.cpp)
target_link_libraries(e2e_window_probe PRIVATE tovi_window tovi_frontend_assets)
target_include_directories(e2e_window_probe PRIVATE ${CMAKE_CURRENT_LIST_DIR})
# The real application in the window, driven from inside its page.
add_executable(e2e_window_app ${CMAKE_CURRENT_LIST_DIR}/window_app.cpp)
target_link_libraries(e2e_window_app PRIVATE tovi_app tovi_window tovi_frontend_assets)
# The real application in the window, started on a data directory with a turn left open.
add_executable(e2e_app_window_probe ${CMAKE_CURRENT_LIST_DIR}/app_window_probe.cpp)
target_link_libraries(e2e_app_window_probe PRIVATE tovi_app tovi_session tovi_window
                                                   tovi_frontend_assets)
# The real application in the window: its file choosers and the room it makes for the preview.
add_executable(e2e_window_shell ${CMAKE_CURRENT_LIST_DIR}/window_shell.cpp)
target_link_libraries(e2e_window_shell PRIVATE tovi_app tovi_window tovi_frontend_assets)
# The scripted model provider as a process of its own.
add_executable(provider_server ${CMAKE_CURRENT_LIST_DIR}/../fixtures/provider_server_main.cpp)
target_link_libraries(provider_server PRIVATE tovi_fixtures)
foreach(t e2e_bridge_server e2e_window_probe e2e_window_app e2e_app_window_probe e2e_window_shell
          provider_server)
  set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endforeach()
