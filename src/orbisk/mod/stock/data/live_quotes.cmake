# The quote replies are XML read with expat.
find_package(EXPAT REQUIRED)
target_link_libraries(orbisk_mod_stock_data_live_quotes PRIVATE EXPAT::EXPAT)
