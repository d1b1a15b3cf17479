# Baseline for bench/agent_idle: a Windows program that does nothing, started the same way as the agent.
add_executable(bench_idle ${CMAKE_CURRENT_LIST_DIR}/kzidle.cpp)
target_link_options(bench_idle PRIVATE -municode)
