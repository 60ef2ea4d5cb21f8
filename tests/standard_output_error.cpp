// Leaves errno and _doserrno as msvcrt leaves them after a failed write, set to the two numbers it
// is given, and prints the errno value that the program would then tell.

#include "compat/standard_output.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    constexpr int decimal = 10;
    if (argc != 3) {
        return EXIT_FAILURE;
    }
    errno = static_cast<int>(std::strtol(argv[1], nullptr, decimal));
    _doserrno = std::strtoul(argv[2], nullptr, decimal);
    std::printf("%d\n", standard_output_error());
    return EXIT_SUCCESS;
}
