#ifndef QUENDRILL_COMPAT_STANDARD_OUTPUT_H
#define QUENDRILL_COMPAT_STANDARD_OUTPUT_H

// What the program asks of standard output once the report is written, under names of our own.

#include <cerrno>
#ifdef _WIN32
#include <cstdlib> // _doserrno
#endif

// Some file systems (NFS, FUSE, network shares) keep the error of a lost write until the file is
// closed. Closes standard output, and returns false, with errno set to the cause, when the close
// reports such an error. Call it only once the report is flushed.
#ifdef _WIN32
// Closing a handle there does not report such an error, and only forcing the data to disk
// (which would also wait for a pipe's reader) would: there is nothing to check.
inline bool standard_output_closes_cleanly()
{
    return true;
}
#else
bool standard_output_closes_cleanly();
#endif

// The errno value that tells why standard output failed; main.cpp says when to read it.
#ifdef _WIN32
// msvcrt knows no broken pipe but ERROR_BROKEN_PIPE: the errors that a write to a pipe whose reader
// has gone gets, ERROR_NO_DATA from Windows and ERROR_PIPE_NOT_CONNECTED from wine, become EINVAL.
// The Windows error itself stays in _doserrno.
inline int standard_output_error()
{
    constexpr unsigned long no_data = 232;
    constexpr unsigned long pipe_not_connected = 233;
    if (errno == EINVAL && (_doserrno == no_data || _doserrno == pipe_not_connected)) {
        return EPIPE;
    }
    return errno;
}
#else
inline int standard_output_error()
{
    return errno;
}
#endif

#endif
