# Extra libraries of the transfer core's modules.
pkg_check_modules(VARNEL_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(VARNEL_PUGIXML REQUIRED IMPORTED_TARGET pugixml)
target_link_libraries(varnel_core PUBLIC PkgConfig::VARNEL_CURL PkgConfig::VARNEL_PUGIXML)
