# The fake Ollama server and the helpers that tests use to run it.
# Its reader mode: what a perfect reader finds in a prompt of a planted history.
add_library(kf_promptreader STATIC ${CMAKE_CURRENT_LIST_DIR}/PromptReader.cpp)
target_include_directories(kf_promptreader PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kf_promptreader PUBLIC kf_tools)

add_executable(fake_ollama ${CMAKE_CURRENT_LIST_DIR}/fake_ollama.cpp)
target_link_libraries(fake_ollama PRIVATE kf_promptreader PkgConfig::HTTPLIB nlohmann_json::nlohmann_json Threads::Threads)

add_library(kf_fakeollama STATIC ${CMAKE_CURRENT_LIST_DIR}/FakeOllama.cpp)
target_include_directories(kf_fakeollama PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kf_fakeollama PUBLIC kf_model kf_support nlohmann_json::nlohmann_json)
target_compile_definitions(kf_fakeollama PRIVATE KF_FAKE_OLLAMA_PATH="$<TARGET_FILE:fake_ollama>")
add_dependencies(kf_fakeollama fake_ollama)
