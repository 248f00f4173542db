# Remote host names for new flows: DNS answers to the queries this host
# sent, read from a packet socket, parsed, and kept per address for the
# flows that follow.
add_library(lodestar_host_names_linux
  ${CMAKE_CURRENT_LIST_DIR}/dns_answer_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dns_query_tracker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_name_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dns_answer_listener.cpp
)
target_link_libraries(lodestar_host_names_linux PUBLIC lodestar_system Threads::Threads)
