#pragma once
// UTF-16 texts of the audio system (endpoint ids, names, executables) to and from UTF-8.
#include <expected>
#include <string>
#include <string_view>

namespace vornu::capture {

// Fails with "invalid utf-16: lone surrogate found" on an unpaired surrogate.
std::expected<std::string, std::string> utf16_to_utf8(std::u16string_view s);
// Every unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view s);
std::u16string utf8_to_utf16(std::string_view s);

}  // namespace vornu::capture
