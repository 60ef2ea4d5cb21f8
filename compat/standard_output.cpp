#include "standard_output.h"

#include <unistd.h>

bool standard_output_closes_cleanly()
{
    // The report is flushed, so the run-time's flush at exit has nothing left to write to it.
    return close(STDOUT_FILENO) == 0;
}
