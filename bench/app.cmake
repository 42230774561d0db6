# app_bench [messages] [runs]: a refresh tick with nothing due, against an extraction.
add_executable(app_bench ${CMAKE_CURRENT_SOURCE_DIR}/app_bench.cpp ${PROJECT_SOURCE_DIR}/tests/app/TestPlatform.cpp)
target_include_directories(app_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/app)
target_link_libraries(app_bench PRIVATE kf_app kf_tools)
