# The fake OpenAI-compatible server and the helper that tests use to run it.
add_executable(fake_openai ${CMAKE_CURRENT_LIST_DIR}/fake_openai.cpp)
target_link_libraries(fake_openai PRIVATE PkgConfig::HTTPLIB nlohmann_json::nlohmann_json Threads::Threads)

add_library(kf_fakeopenai STATIC ${CMAKE_CURRENT_LIST_DIR}/FakeOpenAi.cpp)
target_include_directories(kf_fakeopenai PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kf_fakeopenai PUBLIC kf_support nlohmann_json::nlohmann_json)
target_compile_definitions(kf_fakeopenai PRIVATE KF_FAKE_OPENAI_PATH="$<TARGET_FILE:fake_openai>")
add_dependencies(kf_fakeopenai fake_openai)
