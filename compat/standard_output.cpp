#include "standard_output.h"

#include <unistd.h>

bool standard_output_closes_cleanly()
{
    // Every close asks the file system, not only the last one: closing a duplicate brings out a
    // deferred error and leaves standard output open for the run-time's flush at exit. Without a
    // free descriptor to duplicate into, standard output itself is closed: the report is flushed,
    // so that flush has nothing left to write, and the question is still asked.
    int duplicate = dup(STDOUT_FILENO);
    return close(duplicate >= 0 ? duplicate : STDOUT_FILENO) == 0;
}
