# Installs the build into a scratch prefix and builds a consumer project against it.
add_test(NAME package_consumer
  COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${CMAKE_BINARY_DIR}
    -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/consumer
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/package
    -DSANITIZE=${TREEBAKE_SANITIZE}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/check-install.cmake)
set_tests_properties(package_consumer PROPERTIES TIMEOUT 300)
