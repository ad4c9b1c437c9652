# WebKitGTK, for the webview adapter treebake::webview: found through pkg-config when
# installed (webkit2gtk-4.1), and only then; the core library never needs it.
include_guard(GLOBAL)
if(NOT TARGET treebake::webkitgtk)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(TREEBAKE_WEBKITGTK QUIET IMPORTED_TARGET webkit2gtk-4.1)
  endif()
  if(TREEBAKE_WEBKITGTK_FOUND)
    add_library(treebake::webkitgtk INTERFACE IMPORTED)
    set_target_properties(treebake::webkitgtk PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::TREEBAKE_WEBKITGTK)
  endif()
endif()
