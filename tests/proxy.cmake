# Forwarding through treebake-serve --proxy to a real backend (Python's HTTP server and
# python3-websockets), with raw sockets for the fields, uploads and slow sides.
if(TARGET treebake AND TARGET treebake_serve)
  add_serve_test(serve_proxy
    /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/http/proxy_test.py $<TARGET_FILE:treebake>
      $<TARGET_FILE:treebake_serve> ${CMAKE_CURRENT_BINARY_DIR})
endif()
