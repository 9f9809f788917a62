#pragma once
// Named threads. The OS keeps only 15 bytes of a name, so it gets a truncated copy while the
// full name stays readable for logs. The body's exceptions are caught and logged: no thread
// ends the process by throwing.
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vornu::rt {

std::thread spawn_thread(std::string name, std::function<void()> body);

// Names the calling thread (full name kept, OS copy cut to 15 bytes at a character boundary).
void set_thread_name(std::string name);
// The full name given to the calling thread, empty when it has none.
const std::string& thread_name();

}  // namespace vornu::rt
