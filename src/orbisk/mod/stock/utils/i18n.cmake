# The Chinese message catalogue of orbisk.mod.stock.utils.i18n: compiled from its
# .po source at build time (tools/msgfmt.py needs only python3), placed beside
# the module for the in-place tree and installed with it into the wheel.
set(ORBISK_I18N_CATALOGUE "translations/zh_Hans_CN/LC_MESSAGES")
set(ORBISK_I18N_PO "${CMAKE_CURRENT_LIST_DIR}/${ORBISK_I18N_CATALOGUE}/messages.po")
if(ORBISK_INPLACE)
  set(ORBISK_I18N_MO "${CMAKE_CURRENT_LIST_DIR}/${ORBISK_I18N_CATALOGUE}/messages.mo")
else()
  set(ORBISK_I18N_MO "${CMAKE_BINARY_DIR}/i18n/${ORBISK_I18N_CATALOGUE}/messages.mo")
endif()
add_custom_command(
  OUTPUT "${ORBISK_I18N_MO}"
  COMMAND "${Python_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/tools/msgfmt.py" -o "${ORBISK_I18N_MO}" "${ORBISK_I18N_PO}"
  DEPENDS "${ORBISK_I18N_PO}" "${CMAKE_SOURCE_DIR}/tools/msgfmt.py"
  COMMENT "Compiling the message catalogue ${ORBISK_I18N_CATALOGUE}/messages.po"
  VERBATIM)
add_custom_target(orbisk_mod_stock_utils_i18n_catalogue ALL DEPENDS "${ORBISK_I18N_MO}")
add_dependencies(orbisk_mod_stock_utils_i18n orbisk_mod_stock_utils_i18n_catalogue)
install(FILES "${ORBISK_I18N_MO}" DESTINATION "orbisk/mod/stock/utils/${ORBISK_I18N_CATALOGUE}")
