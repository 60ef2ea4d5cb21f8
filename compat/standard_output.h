#ifndef QUENDRILL_COMPAT_STANDARD_OUTPUT_H
#define QUENDRILL_COMPAT_STANDARD_OUTPUT_H

// Some file systems (NFS, FUSE, network shares) keep the error of a lost write until the file is
// closed. Returns false, with errno set to the cause, when standard output reports such an error;
// standard output itself stays open for the run-time's flush at exit.
#ifdef _WIN32
// Closing a duplicate handle never reaches the file system there, and nothing short of forcing
// the data to disk (which would also wait for a pipe's reader) asks it: there is nothing to check.
inline bool standard_output_closes_cleanly()
{
    return true;
}
#else
bool standard_output_closes_cleanly();
#endif

#endif
