# New flows and packets from netfilter queues, owners from the socket
# table, cuts through the connection tracker.
pkg_check_modules(NETFILTER_QUEUE REQUIRED IMPORTED_TARGET GLOBAL libnetfilter_queue libmnl)

add_library(lodestar_content_filter_linux
  ${CMAKE_CURRENT_LIST_DIR}/flow_packet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/judged_flows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_diagnostics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_marks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netlink_exchange.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netfilter_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netfilter_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interface_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux_content_filter.cpp
)
target_link_libraries(lodestar_content_filter_linux
  PUBLIC lodestar_content_filter lodestar_system lodestar_socket_owners_linux
  PRIVATE PkgConfig::NETFILTER_QUEUE Threads::Threads)
