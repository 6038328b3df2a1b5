#pragma once
// SHA-256 of a file or a buffer, as 64 lower-case hexadecimal digits.
#include <cstddef>
#include <string>

namespace desk {

// Reads the file in blocks; throws std::runtime_error when it cannot be read.
std::string Sha256OfFile(const std::string& path);
std::string Sha256OfBytes(const void* data, size_t size);

}  // namespace desk
