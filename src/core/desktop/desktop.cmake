# Included by src/core: the tray needs Qt Widgets (QSystemTrayIcon) and carries the product mark.
find_package(Qt6 REQUIRED COMPONENTS Gui Widgets)
target_link_libraries(vesk_core PUBLIC Qt6::Gui Qt6::Widgets)
qt_add_resources(vesk_core vesk_core_assets PREFIX / BASE ${CMAKE_CURRENT_LIST_DIR}
    FILES ${CMAKE_CURRENT_LIST_DIR}/assets/icons/vesk_mark.png)
