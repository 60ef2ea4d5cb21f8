// Sets the console title to the one argument it is given, through the stand-in alone, and tells
// by its exit status whether the stand-in says the title was set.

#include "compat/console_title.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    constexpr int not_set = 3;
    if (argc != 2) {
        return EXIT_FAILURE;
    }
    return SetConsoleTitleA(argv[1]) != 0 ? EXIT_SUCCESS : not_set;
}
