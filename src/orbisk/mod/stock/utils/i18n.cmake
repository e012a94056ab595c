# The Chinese message catalogue of orbisk.mod.stock.utils.i18n: compiled from its
# .po source at build time by GNU gettext's msgfmt (with its format and header
# checks), placed beside the module for the in-place tree and installed with it
# into the wheel.
find_program(ORBISK_MSGFMT msgfmt REQUIRED)
set(ORBISK_I18N_CATALOGUE "translations/zh_Hans_CN/LC_MESSAGES")
set(ORBISK_I18N_PO "${CMAKE_CURRENT_LIST_DIR}/${ORBISK_I18N_CATALOGUE}/messages.po")
if(ORBISK_INPLACE)
  set(ORBISK_I18N_MO "${CMAKE_CURRENT_LIST_DIR}/${ORBISK_I18N_CATALOGUE}/messages.mo")
else()
  set(ORBISK_I18N_MO "${CMAKE_BINARY_DIR}/i18n/${ORBISK_I18N_CATALOGUE}/messages.mo")
endif()
get_filename_component(ORBISK_I18N_MO_DIR "${ORBISK_I18N_MO}" DIRECTORY)
# msgfmt writes its output even when a check fails: the catalogue is compiled
# aside and put in place only when it passed.
set(ORBISK_I18N_MO_NEW "${CMAKE_BINARY_DIR}/i18n-messages.mo.new")
add_custom_command(
  OUTPUT "${ORBISK_I18N_MO}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${ORBISK_I18N_MO_DIR}"
  COMMAND "${ORBISK_MSGFMT}" --check -o "${ORBISK_I18N_MO_NEW}" "${ORBISK_I18N_PO}"
  COMMAND "${CMAKE_COMMAND}" -E rename "${ORBISK_I18N_MO_NEW}" "${ORBISK_I18N_MO}"
  DEPENDS "${ORBISK_I18N_PO}"
  COMMENT "Compiling the message catalogue ${ORBISK_I18N_CATALOGUE}/messages.po"
  VERBATIM)
add_custom_target(orbisk_mod_stock_utils_i18n_catalogue ALL DEPENDS "${ORBISK_I18N_MO}")
add_dependencies(orbisk_mod_stock_utils_i18n orbisk_mod_stock_utils_i18n_catalogue)
install(FILES "${ORBISK_I18N_MO}" DESTINATION "orbisk/mod/stock/utils/${ORBISK_I18N_CATALOGUE}")
