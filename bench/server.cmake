# server_bench [requests] [clients] [seconds]: keelfold-server create, update and page-view rates.
add_executable(server_bench ${CMAKE_CURRENT_LIST_DIR}/server_bench.cpp)
target_link_libraries(server_bench PRIVATE kf_serverprocess kf_testsupport nlohmann_json::nlohmann_json)
# server_attack PORT CONNECTIONS SECONDS: idle and slow connections for server_vs_nginx.sh.
add_executable(server_attack ${CMAKE_CURRENT_LIST_DIR}/server_attack.cpp)
target_link_libraries(server_attack PRIVATE kf_serverprocess)
