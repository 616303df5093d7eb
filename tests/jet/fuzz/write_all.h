// Both fuzz targets hand their input to the engine as a file: one loop that
// writes all of it (short writes included) before the engine looks.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace fuzzsupport {

// Writes `size` bytes at the descriptor's position; false when it could not.
inline bool writeAll(int fd, const std::uint8_t* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

}  // namespace fuzzsupport
