# app_bench [messages] [runs]: a refresh tick with nothing due, against an extraction.
add_executable(app_bench ${CMAKE_CURRENT_SOURCE_DIR}/app_bench.cpp ${PROJECT_SOURCE_DIR}/tests/app/TestPlatform.cpp)
target_include_directories(app_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/app)
target_link_libraries(app_bench PRIVATE kf_app kf_tools)
# sources_bench [DATABASE] [runs]: the messages behind one claim, read as the review window reads them.
add_executable(sources_bench ${CMAKE_CURRENT_SOURCE_DIR}/sources_bench.cpp)
target_link_libraries(sources_bench PRIVATE kf_messages)
