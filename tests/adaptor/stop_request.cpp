// Asks the index, from a process of its own, to stop a recording.
#include <strandel.h>

#include <cstdio>

int
main (int argc, char **argv)
{
  if (argc != 4) {
    std::fprintf (stderr, "usage: %s RECORDING-ID DISK-ID REASON\n", argv[0]);
    return 2;
  }
  return strandel_request_stop (argv[1], argv[2], argv[3]) ? 0 : 1;
}
