// stacktally-janitor: the janitor of one run (see janitor.h), started by the
// wrapper with the descriptors it needs and nothing else of the wrapper's.
//   stacktally-janitor PIPE_FD MIRROR_FD MIRROR_DIR OUTPUT_FD OUTPUT_DIR
// A descriptor of -1 means no such directory. Not a command for people.
#include <stdlib.h>
#include <unistd.h>

#include "janitor.h"

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  // Away from the wrapper, which waits until it has no child left: this
  // process ends at once, and the janitor runs on as its child.
  const pid_t janitor = fork();
  if (janitor < 0) return 1;
  if (janitor > 0) _exit(0);
  stacktally_run::run_janitor(atoi(argv[1]), argv[3], atoi(argv[2]), argv[5], atoi(argv[4]));
}
