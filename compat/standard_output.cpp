#include "standard_output.h"

#include <unistd.h>

bool standard_output_closes_cleanly()
{
    // Every close asks the file system, not only the last one: closing a duplicate brings out a
    // deferred error without closing the descriptor the run-time still flushes at exit.
    int duplicate = dup(STDOUT_FILENO);
    if (duplicate < 0) {
        return true; // nothing to ask through, and no write of ours is known to be lost
    }
    return close(duplicate) == 0;
}
